// A window of the real shell with a test table of operations, for the window tests that drive
// it through WebDriver. Its first argument names a file that it writes once the run returns.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "shell/bindings.h"
#include "shell/window.h"
#include "support/test_system.h"

namespace {

using namespace launcher;
using nlohmann::json;

// The context arrives with the start-up callback; calls that come first wait for it.
class ContextBox {
public:
    void Set(Context& context) {
        std::lock_guard lock(m_mutex);
        m_context = &context;
        m_cv.notify_all();
    }
    Context& Get() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_context != nullptr; });
        return *m_context;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Context* m_context = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string marker = argc > 1 ? argv[1] : "";
    ContextBox box;
    testing::TestSystem system("/nonexistent/launcher");

    shell::Bindings b;
    b.BindVariadic("Echo", {}, [](const shell::Args& a) -> Result<json> { return a.Rest(0); });
    b.Bind("Fail", {shell::ArgKind::Text}, [](const shell::Args& a) -> Result<json> { return Fail(a.Text(0)); });
    b.Bind("AppId", {shell::ArgKind::AppId}, [](const shell::Args& a) -> Result<json> { return a.AppId(0).String(); });
    b.Bind("Add", {shell::ArgKind::Integer, shell::ArgKind::Integer},
           [](const shell::Args& a) -> Result<json> { return a.Integer(0) + a.Integer(1); });
    // Emits its events from the call's own thread, then returns.
    b.Bind("EmitThenReturn", {shell::ArgKind::Integer}, [&box](const shell::Args& a) -> Result<json> {
        auto& context = box.Get();
        for (std::int64_t i = 0; i < a.Integer(0); ++i) context.Emit("tick", json::array({i}));
        return a.Integer(0);
    });
    // Returns at once; a worker emits the events afterwards, as fast as it can.
    b.Bind("Storm", {shell::ArgKind::Integer}, [&box](const shell::Args& a) -> Result<json> {
        auto& context = box.Get();
        const std::int64_t count = a.Integer(0);
        std::thread([&context, count] {
            for (std::int64_t i = 0; i < count; ++i) context.Emit("storm", json::array({i, "payload"}));
            context.Emit("storm-done", json::array({count}));
        }).detach();
        return true;
    });
    b.Bind("OpenedUrls", {}, [&system](const shell::Args&) -> Result<json> { return system.OpenedUrls(); });

    shell::WindowOptions options;
    options.logLevel = LogLevel::Debug;
    options.system = &system;
    auto ran = shell::Run(options, std::move(b), [&box](Context& context) {
        box.Set(context);
        context.Emit("startup", json::array());
    });

    if (!marker.empty()) {
        std::ofstream out(marker, std::ios::trunc);
        out << (ran ? std::string("returned") : fmt::format("error: {}", ran.error().Message()));
    }
    return ran ? 0 : 1;
}
