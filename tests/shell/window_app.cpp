// A window of the real shell with a test table of operations, for the window tests that drive
// it through WebDriver. Its first argument names a file that it writes once the run returns;
// beside it go "<file>.closed", written by the window's closing callback, and "<file>.held",
// which says whether the held call (HoldUntil) had finished when the run returned. A second
// argument "--wait-for-calls" makes the run wait for the page calls after the window closes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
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

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Where a call that must never return waits. It is never destroyed, so the process can end
// while the call still waits on it.
struct Never {
    std::mutex mutex;
    std::condition_variable cv;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string marker = argc > 1 ? argv[1] : "";
    const bool waitForCalls = argc > 2 && std::string(argv[2]) == "--wait-for-calls";
    // "none" until HoldUntil is called, then "running" until it returns.
    static std::atomic<const char*> held{"none"};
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
    // Like Storm, through a count stream whose first value is a record, with an ordinary event
    // between every thousand of its events.
    b.Bind("CountStorm", {shell::ArgKind::Integer}, [&box](const shell::Args& a) -> Result<json> {
        auto& context = box.Get();
        const std::int64_t count = a.Integer(0);
        std::thread([&context, count] {
            auto stream = context.OpenCountStream(
                "counted", R"({"id":"a1","name":"Starfall","tags":["arcade","two hands"],"size":123})");
            for (std::int64_t i = 1; i <= count; ++i) {
                stream->Send(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(count));
                if (i % 1000 == 0) context.Emit("marker", json::array({i}));
            }
            context.Emit("storm-done", json::array({count}));
        }).detach();
        return true;
    });
    b.Bind("OpenedUrls", {}, [&system](const shell::Args&) -> Result<json> { return system.OpenedUrls(); });
    // Tells the page that it runs, then never returns.
    b.Bind("Hang", {}, [&box](const shell::Args&) -> Result<json> {
        box.Get().Emit("hanging", json::array());
        static auto* never = new Never();
        std::unique_lock lock(never->mutex);
        never->cv.wait(lock, [] { return false; });
        return nullptr;
    });
    // Tells the page that it runs, then returns only once the named file exists (the test
    // creates it after the window has closed); gives up after a minute.
    b.Bind("HoldUntil", {shell::ArgKind::Text}, [&box](const shell::Args& a) -> Result<json> {
        held = "running";
        box.Get().Emit("holding", json::array());
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::exists(a.Text(0)) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held = "finished";
        return nullptr;
    });

    shell::WindowOptions options;
    options.logLevel = LogLevel::Debug;
    options.system = &system;
    options.waitForCalls = waitForCalls;
    options.onClosed = [&marker] {
        if (!marker.empty()) writeFile(marker + ".closed", "closed");
    };
    auto ran = shell::Run(options, std::move(b), [&box](Context& context) {
        box.Set(context);
        context.Emit("startup", json::array());
    });

    if (!marker.empty()) {
        writeFile(marker + ".held", held.load());
        writeFile(marker, ran ? std::string("returned") : fmt::format("error: {}", ran.error().Message()));
    }
    return ran ? 0 : 1;
}
