// An operating-system stand-in for launcher tests: the executable lives in a folder the test
// chooses, started processes and opened URLs are recorded, and exit and sleep only record.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace launcher::testing {

// Logs each start, URL, exit and sleep in call order, and lets a test script failures for the
// calls that return a Result. Every method takes m_mutex, so code under test may call it from one
// thread while the test reads from another. Calls are logged before a scripted error is returned,
// so failed starts and opens show up too; a failed ExecutablePath() leaves no trace.
class TestSystem final : public platform::System {
public:
    struct Started {
        std::string program;
        std::vector<std::string> args;
        platform::StartOptions options;
    };

    explicit TestSystem(std::string executablePath) : m_executablePath(std::move(executablePath)) {}

    Result<std::string> ExecutablePath() override {
        std::lock_guard lock(m_mutex);
        if (m_executablePathError) return Fail(*m_executablePathError);
        return m_executablePath;
    }

    Result<void> StartProcess(const std::string& program, const std::vector<std::string>& args,
                        const platform::StartOptions& options) override {
        std::lock_guard lock(m_mutex);
        m_started.push_back({program, args, options});
        // A scripted error wins over m_reallyStart: the attempt is logged, but no program runs.
        if (m_startError) return Fail(*m_startError);
        // Really start it when asked to, so tests can watch a program run.
        if (m_reallyStart) return platform::RealSystem().StartProcess(program, args, options);
        return {};
    }

    Result<void> OpenUrl(const std::string& url) override {
        std::lock_guard lock(m_mutex);
        m_openedUrls.push_back(url);
        if (m_openError) return Fail(*m_openError);
        return {};
    }

    // Unlike a real exit this returns, so the caller's next statements run and several codes can
    // pile up.
    void Exit(int code) override {
        std::lock_guard lock(m_mutex);
        m_exitCodes.push_back(code);
    }

    // Returns at once, so waits in the code under test cost no time.
    void Sleep(std::chrono::milliseconds duration) override {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(duration);
    }

    void FailExecutablePath(Error err) { std::lock_guard lock(m_mutex); m_executablePathError = std::move(err); }
    void FailStart(Error err) { std::lock_guard lock(m_mutex); m_startError = std::move(err); }
    void FailOpen(Error err) { std::lock_guard lock(m_mutex); m_openError = std::move(err); }
    void StartForReal(bool really) { std::lock_guard lock(m_mutex); m_reallyStart = really; }

    // The readers return copies made under the lock, which later calls do not change.
    std::vector<Started> StartedProcesses() { std::lock_guard lock(m_mutex); return m_started; }
    std::vector<std::string> OpenedUrls() { std::lock_guard lock(m_mutex); return m_openedUrls; }
    std::vector<int> ExitCodes() { std::lock_guard lock(m_mutex); return m_exitCodes; }
    std::vector<std::chrono::milliseconds> Sleeps() { std::lock_guard lock(m_mutex); return m_sleeps; }

private:
    std::mutex m_mutex;
    std::string m_executablePath;
    // A scripted error is copied out on each call and stays in force; the setters can replace it
    // but not clear it.
    std::optional<Error> m_executablePathError;
    std::optional<Error> m_startError;
    std::optional<Error> m_openError;
    bool m_reallyStart = false;
    std::vector<Started> m_started;
    std::vector<std::string> m_openedUrls;
    std::vector<int> m_exitCodes;
    std::vector<std::chrono::milliseconds> m_sleeps;
};

}  // namespace launcher::testing
