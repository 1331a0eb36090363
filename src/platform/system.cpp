// The parts of the system interface that are the same on every platform: the real System built
// on each backend's process start and URL handler, and the launcher folder.
#include "platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/path.h"
#include "platform/backend.h"

namespace launcher::platform {

namespace {

class OsSystem final : public System {
public:
    Result<std::string> ExecutablePath() override { return platform::ExecutablePath(); }

    Result<void> StartProcess(const std::string& program, const std::vector<std::string>& args,
                              const StartOptions& options) override {
        return backend::StartDetached(program, args, options);
    }

    Result<void> OpenUrl(const std::string& url) override {
        const backend::Command handler = backend::UrlHandler(url);
        // Not hidden: the handler passes the way it was shown on to the browser it starts.
        auto started = backend::StartDetached(
            handler.program, handler.args,
            StartOptions{.workingDir = {}, .hidden = false, .nullStreams = true, .environment = {}});
        if (!started) return Fail(Error::Wrap("failed to open browser: ", started.error()));
        return {};
    }

    void Exit(int code) override {
        std::fflush(nullptr);
        std::_Exit(code);
    }

    void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

System& RealSystem() {
    static OsSystem system;
    return system;
}

Result<std::string> GetCurrentDir(System& system) {
    auto exe = system.ExecutablePath();
    if (!exe) return Fail(Error::Wrap("failed to get executable path: ", exe.error()));
    return path::Dir(*exe);
}

}  // namespace launcher::platform
