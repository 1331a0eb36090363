// updater.exe replacing a running launcher executable under Windows file locking: while the
// old launcher runs, its file can be neither deleted nor replaced, which is what the updater
// waits out; then the swap, the start of the new launcher, and the rollback when the new one
// does not come up.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/path.h"
#include "core/semver.h"
#include "handover/record.h"
#include "marker/marker.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::TempDir;

std::wstring wide(const std::string& text) {
    std::wstring out(text.size() * 2 + 1, L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                   static_cast<int>(out.size())));
    return out;
}

// Runs a program and waits for its exit status.
int run(const std::string& program, const std::string& args) {
    std::wstring line = L"\"" + wide(program) + L"\" " + wide(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// Starts a program in a folder without waiting; the handle lets the test wait for its end.
HANDLE start(const std::string& program, const std::string& folder) {
    std::wstring line = L"\"" + wide(program) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        wide(folder).c_str(), &startup, &process)) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

std::string read(const std::string& file) { return platform::ReadFile(file, 64 << 20).value_or(""); }

class WindowsUpdater : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string standin = read(STANDIN_EXE);
        ASSERT_FALSE(standin.empty());
        m_old = standin;
        // Bytes after a program's image do not change what it does; they tell the builds apart.
        m_new = standin + "NEW-BUILD";
        ASSERT_TRUE(platform::WriteFile(target(), m_old, 0755).has_value());
        ASSERT_TRUE(platform::MakeDirs(m_dir.Sub(".tmp"), 0755).has_value());
        ASSERT_TRUE(platform::WriteFile(newFile(), m_new, 0755).has_value());
        ASSERT_TRUE(platform::WriteFile(updater(), read(UPDATER_EXE), 0755).has_value());
    }
    void TearDown() override {
        (void)platform::WriteFile(m_dir.Sub("release"), "", 0644);
        if (m_running != nullptr) {
            WaitForSingleObject(m_running, INFINITE);
            CloseHandle(m_running);
        }
        // Whatever the updater started ends once "release" is there.
        for (int i = 0; i < 500 && !DeleteFileW(wide(target()).c_str()) && GetLastError() == ERROR_ACCESS_DENIED; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string target() const { return m_dir.Sub("launcher.exe"); }
    std::string newFile() const { return m_dir.Sub(".tmp/launcher.exe"); }
    std::string updater() const { return m_dir.Sub("updater.exe"); }
    std::string runs() const { return read(m_dir.Sub("runs.log")); }

    // Starts the old launcher and waits until it has noted its start, so that it runs.
    void startOld() {
        m_running = start(target(), m_dir.Path());
        ASSERT_NE(m_running, nullptr);
        while (runs().find("plain") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The updater's whole run on another thread, the old launcher released once the test has
    // seen that its file is locked.
    int updateWhileOldRuns(const std::string& extra = "") {
        int status = -1;
        std::thread updating([&] { status = run(updater(), "\"" + newFile() + "\" \"" + target() + "\" true" + extra); });
        // A running executable is neither deleted nor replaced: the updater's signal.
        auto removed = platform::RemoveFile(target());
        EXPECT_FALSE(removed.has_value());
        if (!removed) {
            EXPECT_TRUE(Is(removed.error(), ErrorCode::Permission)) << removed.error().Message();
        }
        EXPECT_FALSE(MoveFileExW(wide(newFile()).c_str(), wide(target()).c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(read(target()), m_old);
        // The updater sees the same lock and waits (its detailed log says so) until the old
        // launcher has ended.
        while (read(m_dir.Sub("updater.log")).find("is still running") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(read(target()), m_old);
        EXPECT_TRUE(platform::WriteFile(m_dir.Sub("release"), "", 0644).has_value());
        updating.join();
        WaitForSingleObject(m_running, INFINITE);
        CloseHandle(m_running);
        m_running = nullptr;
        return status;
    }

    handover::Record record() const {
        handover::Record r;
        r.newFile = newFile();
        r.target = target();
        r.kept = target() + ".old";
        r.oldVersion = "1.0.0";
        r.newVersion = "2.0.0";
        r.size = m_new.size();
        r.confirmTimeoutMs = 60000;
        return r;
    }

    TempDir m_dir;
    std::string m_old;
    std::string m_new;
    HANDLE m_running = nullptr;
};

TEST_F(WindowsUpdater, WaitsForTheRunningLauncherThenSwapsAndStartsTheNewOne) {
    startOld();
    const int status = updateWhileOldRuns();
    EXPECT_EQ(status, 0) << read(m_dir.Sub("updater.log"));
    EXPECT_EQ(read(target()), m_new);
    EXPECT_FALSE(platform::Stat(target() + ".old").has_value());
    // The new launcher was started by the updater, as the hand-over's new one.
    while (runs().find("handover") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string log = read(m_dir.Sub("updater.log"));
    EXPECT_NE(log.find("removing \"" + target() + "\""), std::string::npos) << log;
    EXPECT_EQ(log.find('\\'), std::string::npos) << log;
}

TEST_F(WindowsUpdater, WithARecordTheNewLauncherConfirmsAndTheOldOneGoes) {
    ASSERT_TRUE(handover::Write(m_dir.Path(), record()).has_value());
    ASSERT_TRUE(platform::WriteFile(m_dir.Sub("confirm"), "", 0644).has_value());
    startOld();
    const int status = updateWhileOldRuns();
    EXPECT_EQ(status, 0) << read(m_dir.Sub("updater.log"));
    EXPECT_EQ(read(target()), m_new);
    EXPECT_FALSE(platform::Stat(target() + ".old").has_value());
    EXPECT_FALSE(platform::Stat(newFile()).has_value());
    auto now = handover::Read(m_dir.Path());
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(now->has_value());
    EXPECT_EQ(marker::ReadVersion(m_dir.Path())->String(), "2.0.0");
}

TEST_F(WindowsUpdater, ANewLauncherThatEndsAtOnceIsRolledBack) {
    ASSERT_TRUE(handover::Write(m_dir.Path(), record()).has_value());
    startOld();
    const int status = updateWhileOldRuns();
    EXPECT_EQ(status, 4) << read(m_dir.Sub("updater.log"));
    EXPECT_EQ(read(target()), m_old);
    EXPECT_EQ(marker::ReadVersion(m_dir.Path())->String(), "1.0.0");
    auto now = handover::Read(m_dir.Path());
    ASSERT_TRUE(now.has_value() && now->has_value());
    EXPECT_EQ((*now)->phase, handover::Phase::RolledBack);
    EXPECT_EQ((*now)->failedVersion, "2.0.0");
    // The old launcher was started again, plainly.
    while (runs().find("plain\nhandover\nplain") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(WindowsUpdater, ANewExecutableThatCannotStartIsRolledBack) {
    // Text where a program should be: the swap happens, the start fails, the old one is back.
    const std::string text = "this is not a program, only text\r\n";
    ASSERT_TRUE(platform::WriteFile(newFile(), text, 0755).has_value());
    handover::Record r = record();
    r.size = text.size();
    ASSERT_TRUE(handover::Write(m_dir.Path(), r).has_value());
    startOld();
    const int status = updateWhileOldRuns();
    EXPECT_EQ(status, 4) << read(m_dir.Sub("updater.log"));
    EXPECT_EQ(read(target()), m_old);
    EXPECT_FALSE(platform::Stat(target() + ".old").has_value());
    EXPECT_EQ(marker::ReadVersion(m_dir.Path())->String(), "1.0.0");
    auto now = handover::Read(m_dir.Path());
    ASSERT_TRUE(now.has_value() && now->has_value());
    EXPECT_EQ((*now)->phase, handover::Phase::RolledBack);
    EXPECT_EQ((*now)->failedVersion, "2.0.0");
    std::string shown = target();
    for (char& c : shown) c = c == '\\' ? '/' : c;
    EXPECT_EQ((*now)->reason.rfind("failed to start process " + shown + ": ", 0), 0u) << (*now)->reason;
    // The old launcher was started again, plainly; the new file never ran.
    while (runs().find("plain\nplain") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs().find("handover"), std::string::npos);
}

TEST_F(WindowsUpdater, AMissingDownloadStartsTheOldLauncherAgain) {
    ASSERT_TRUE(platform::RemoveFile(newFile()).has_value());
    ASSERT_TRUE(platform::WriteFile(m_dir.Sub("release"), "", 0644).has_value());
    EXPECT_EQ(run(updater(), "\"" + newFile() + "\" \"" + target() + "\""), 3);
    EXPECT_TRUE(platform::Stat(m_dir.Sub("notexist.log")).has_value());
    while (runs().find("plain") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(WindowsUpdater, RefusesPathsOutsideItsFolder) {
    EXPECT_EQ(run(updater(), "\"C:/elsewhere/new.exe\" \"" + target() + "\""), 1);
    EXPECT_EQ(run(updater(), "\"relative.exe\" \"" + target() + "\""), 1);
    EXPECT_EQ(read(target()), m_old);
}

}  // namespace
}  // namespace launcher
