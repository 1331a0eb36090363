// The launcher executable itself, where no window can be made: the run's error is logged as
// the start-up says, and the program still ends with exit code 0.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::TempDir;

struct Outcome {
    int exitCode = -1;
    std::string stderrText;
};

// Runs the program with DISPLAY set to display (unset when empty) and no Wayland display.
Outcome runWithoutWindow(const std::string& program, const std::string& display, const std::string& stderrFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("GDK_BACKEND");
        if (display.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", display.c_str(), 1);
        FILE* err = std::freopen(stderrFile.c_str(), "w", stderr);
        (void)err;
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.stderrText = TempDir::Read(stderrFile);
    return outcome;
}

TEST(LauncherEntryTest, LogsWhyTheWindowCouldNotRunAndEndsWithZero) {
    struct Case {
        std::string display;
        std::string message;
    };
    const Case cases[] = {
        {"", "Error running application: failed to create window: cannot open display\n"},
        {"unix:/nonexistent/x11-socket", "Error running application: failed to create window: cannot open display "
                                         "unix:/nonexistent/x11-socket\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        // A copy of its own, so that "launcher.log" lands beside it in the test's folder.
        TempDir dir;
        const std::string program = dir.Sub("launcher");
        std::filesystem::copy_file(LAUNCHER_BINARY, program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        const Outcome outcome = runWithoutWindow(program, c.display, dir.Sub("stderr.txt"));
        EXPECT_EQ(outcome.exitCode, 0);
        if (std::string(config::Logging) == "true") {
            // The file logger writes the tag, the message with its own line break, and one more.
            EXPECT_EQ(TempDir::Read(dir.Sub("launcher.log")),
                      "No other instance found, starting the main instance: dial tcp 127.0.0.1:13730: connect: "
                      "connection refused\nERROR | " + c.message + "\n");
        } else {
            EXPECT_NE(outcome.stderrText.find("ERR | " + c.message), std::string::npos) << outcome.stderrText;
        }
    }
}

// A port 13730 that another user's process took first gets no link, and the launcher still
// starts as the main instance (here without a display, so its run then fails as above).
TEST(LauncherEntryTest, AListenerOfAnotherUserGetsNoLinkAndTheLauncherStartsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // Another user's listener on the launcher's port that tells what it received.
        ::close(report[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(13730);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) std::_Exit(4);
        (void)!::write(report[1], "L", 1);
        const int conn = ::accept(fd, nullptr, nullptr);
        char buffer[256];
        std::string got;
        ssize_t n;
        while ((n = ::read(conn, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        got = "R" + got;
        (void)!::write(report[1], got.data(), got.size());
        std::_Exit(0);
    }
    ASSERT_GT(squatter, 0);
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'L');

    TempDir dir;
    const std::string program = dir.Sub("launcher");
    std::filesystem::copy_file(LAUNCHER_BINARY, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        FILE* err = std::freopen(dir.Sub("stderr.txt").c_str(), "w", stderr);
        (void)err;
        ::execl(program.c_str(), program.c_str(), "launcher://open?appId=secret-token", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // What the other user's listener received: the probe's connection, closed without a byte.
    std::string received;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    EXPECT_EQ(received, "R");

    const std::string logged = std::string(config::Logging) == "true" ? TempDir::Read(dir.Sub("launcher.log"))
                                                                       : TempDir::Read(dir.Sub("stderr.txt"));
    EXPECT_NE(logged.find("The listener on port 13730 belongs to another user; starting as the main instance"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Error running application: failed to create window: cannot open display"), std::string::npos)
        << logged;
}

// A launcher started while a self-update hands over waits until the hand-over ends (here: the
// updater goes) before it looks for a running launcher; the launcher that the updater itself
// starts goes on at once, since the hand-over waits for it.
TEST(LauncherEntryTest, ALauncherStartedDuringAHandOverWaitsForIt) {
    if (std::string(config::Logging) != "true") GTEST_SKIP() << "the wait shows only in the log file";
    for (const bool startedByUpdater : {false, true}) {
        SCOPED_TRACE(startedByUpdater ? "started by the updater" : "started by the user");
        TempDir dir;
        const std::string program = dir.Sub("launcher");
        std::filesystem::copy_file(LAUNCHER_BINARY, program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        dir.Write("handover.json", R"({"phase": "staged", "target": ")" + program + R"("})");
        // The updater of the hand-over, still running.
        const std::string updater = dir.Sub("updater.exe");
        std::filesystem::copy_file("/bin/sleep", updater);
        const pid_t updaterPid = ::fork();
        if (updaterPid == 0) {
            ::execl(updater.c_str(), updater.c_str(), "600", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ASSERT_GT(updaterPid, 0);

        const pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            if (startedByUpdater) ::setenv("LAUNCHER_HANDOVER_START", "1", 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        if (startedByUpdater) {
            // It runs (and, without a display, ends) while the updater still runs.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_EQ(::waitpid(updaterPid, nullptr, WNOHANG), 0) << "the updater was still running";
        } else {
            // It says that it waits for the hand-over, and goes no further while the updater runs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool said = false;
            while (!said && std::chrono::steady_clock::now() < deadline) {
                said = TempDir::Read(dir.Sub("launcher.log")).find("Waiting for the self-update's hand-over to end") !=
                       std::string::npos;
            }
            ASSERT_TRUE(said) << TempDir::Read(dir.Sub("launcher.log"));
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the launcher must wait for the hand-over";
            EXPECT_FALSE(std::filesystem::exists(dir.Sub("launcher.log")) &&
                         TempDir::Read(dir.Sub("launcher.log")).find("No other instance found") != std::string::npos);
            ::kill(updaterPid, SIGKILL);
            ::waitpid(updaterPid, nullptr, 0);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (startedByUpdater) {
            ::kill(updaterPid, SIGKILL);
            ::waitpid(updaterPid, nullptr, 0);
        }
        const std::string logged = TempDir::Read(dir.Sub("launcher.log"));
        EXPECT_NE(logged.find("No other instance found"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("Waiting for the self-update's hand-over to end") != std::string::npos, !startedByUpdater);
    }
}

}  // namespace
}  // namespace launcher
