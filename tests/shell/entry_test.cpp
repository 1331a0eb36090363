// The launcher executable itself: where no window can be made, the run's error is logged as the
// start-up says and the program still ends with exit code 0; the owner check of the port it
// hands links to; and one launcher per folder (the folder's lock, later starts handing over).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/lock.h"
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

// True when some socket of this machine listens on the TCP port, as the kernel's tables say
// (looking does not connect).
bool listening(int port) {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state;
            fields >> slot >> localAddress >> remoteAddress >> state;
            if (state == "0A" && localAddress.size() > 5 && localAddress.substr(localAddress.size() - 5) == local) {
                return true;
            }
        }
    }
    return false;
}

// An X server of the test's own on the first free display, which it reports once it accepts
// connections; ended with the test.
class XServer {
public:
    XServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x900x24", "-nolisten", "tcp",
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    ~XServer() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Starts the program with one argument and the given "NAME=value" entries added to the
// environment, its output streams on /dev/null, in a process group of its own; its process id.
pid_t startWithEnvironment(const std::string& program, const std::string& arg, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("GDK_BACKEND");
        for (const std::string& entry : env) {
            const size_t eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    return pid;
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

// Another user's listener on the launcher's port that reports through `report` what it
// received: "L" once it listens, then "R" and every byte of the first connection once that
// connection ends. The listener takes one of the forms a program may use to get 127.0.0.1's
// connections: an IPv4 socket, or an IPv6 one that takes IPv4 connections through mapped
// addresses. Returns the child's process id.
struct ListenerForm {
    const char* name;
    int family;
    const char* address;
};

pid_t listenAsAnotherUser(const ListenerForm& form, int report) {
    const pid_t squatter = ::fork();
    if (squatter != 0) return squatter;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
    const int fd = ::socket(form.family, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (form.family == AF_INET) {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_port = htons(13730);
        ::inet_pton(AF_INET, form.address, &addr->sin_addr);
        length = sizeof *addr;
    } else {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_port = htons(13730);
        ::inet_pton(AF_INET6, form.address, &addr->sin6_addr);
        length = sizeof *addr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) std::_Exit(4);
    (void)!::write(report, "L", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buffer[256];
    std::string got;
    ssize_t n;
    while ((n = ::read(conn, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    got = "R" + got;
    (void)!::write(report, got.data(), got.size());
    std::_Exit(0);
}

const ListenerForm kListenerForms[] = {
    {"127.0.0.1", AF_INET, "127.0.0.1"},
    {"::ffff:0.0.0.0", AF_INET6, "::ffff:0.0.0.0"},
    {":: dual-stack", AF_INET6, "::"},
};

// Starts a copy of the launcher with one argument, no display, and its standard error stream
// in a file; returns its process id.
pid_t startWithoutDisplay(const std::string& program, const std::string& arg, const std::string& stderrFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        FILE* err = std::freopen(stderrFile.c_str(), "w", stderr);
        (void)err;
        ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    return pid;
}

// A copy of the launcher in a folder of its own, so that its log and lock lie in the test's folder.
std::string copyLauncher(const TempDir& dir) {
    const std::string program = dir.Sub("launcher");
    std::filesystem::copy_file(LAUNCHER_BINARY, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

std::string logOf(const TempDir& dir) {
    return std::string(config::Logging) == "true" ? TempDir::Read(dir.Sub("launcher.log"))
                                                  : TempDir::Read(dir.Sub("stderr.txt"));
}

// A port 13730 that another user's process took first gets no byte, whatever form its listener
// has, and the launcher says so and still starts as the main instance (here without a display,
// so its run then fails as above).
TEST(LauncherEntryTest, AListenerOfAnotherUserGetsNoLinkAndTheLauncherStartsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    for (const ListenerForm& form : kListenerForms) {
        SCOPED_TRACE(form.name);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t squatter = listenAsAnotherUser(form, report[1]);
        ASSERT_GT(squatter, 0);
        ::close(report[1]);
        char ready = 0;
        ASSERT_EQ(::read(report[0], &ready, 1), 1);
        ASSERT_EQ(ready, 'L');

        TempDir dir;
        const std::string program = copyLauncher(dir);
        const pid_t pid = startWithoutDisplay(program, "launcher://open?appId=secret-token", dir.Sub("stderr.txt"));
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

        const std::string said = "The listener on port 13730 is not this user's (it belongs to another user): no link "
                                 "is handed to it; starting as the main instance, which cannot receive the links of "
                                 "later starts\n";
        const std::string logged = logOf(dir);
        EXPECT_NE(logged.find(said), std::string::npos) << logged;
        EXPECT_NE(logged.find("Error running application: failed to create window: cannot open display"),
                  std::string::npos)
            << logged;
        // With the log in a file, the user reads it on the standard error stream as well.
        if (std::string(config::Logging) == "true") {
            EXPECT_NE(TempDir::Read(dir.Sub("stderr.txt")).find("launcher: " + said), std::string::npos);
        }
    }
}

// A later start in a folder whose launcher runs (its lock is held) while port 13730 is another
// user's: the link cannot reach this user's launcher and never goes to the other user's
// listener; the start says so and ends with 1.
TEST(LauncherEntryTest, ALaterStartThatCannotReachItsLauncherSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t squatter = listenAsAnotherUser(kListenerForms[1], report[1]);
    ASSERT_GT(squatter, 0);
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);

    TempDir dir;
    const std::string program = copyLauncher(dir);
    auto held = platform::FileLock::TryAcquire(dir.Sub("launcher.lock"));
    ASSERT_TRUE(held.has_value() && held->has_value());
    const pid_t pid = startWithoutDisplay(program, "launcher://open?appId=secret-token", dir.Sub("stderr.txt"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

    std::string received;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    EXPECT_EQ(received, "R");

    const std::string logged = logOf(dir);
    EXPECT_NE(logged.find("The launcher already running from this folder cannot be reached: the listener on port 13730 "
                          "is not this user's (it belongs to another user); the link "
                          "\"launcher://open?appId=secret-token\" is not handed over\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("No other instance found"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Error running application"), std::string::npos) << "no window is tried: " << logged;
}

// A later start waits while the folder's lock is held and nobody answers yet; once the holder
// lets the lock go (it ended before its listener came up), the waiting start takes the lock and
// becomes the main instance.
TEST(LauncherEntryTest, ALaterStartWhoseLauncherEndsBecomesTheMainInstance) {
    if (std::string(config::Logging) != "true") GTEST_SKIP() << "the wait shows only in the log file";
    ASSERT_FALSE(listening(13730)) << "port 13730 is held; end its program before running these tests";
    TempDir dir;
    const std::string program = copyLauncher(dir);
    auto held = platform::FileLock::TryAcquire(dir.Sub("launcher.lock"));
    ASSERT_TRUE(held.has_value() && held->has_value());
    const pid_t pid = startWithoutDisplay(program, "", dir.Sub("stderr.txt"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        waiting = TempDir::Read(dir.Sub("launcher.log")).find("waiting for it to answer on port 13730") != std::string::npos;
    }
    ASSERT_TRUE(waiting) << TempDir::Read(dir.Sub("launcher.log"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the later start must wait while the lock is held";
    held->reset();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string logged = TempDir::Read(dir.Sub("launcher.log"));
    EXPECT_NE(logged.find("No other instance found"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Error running application"), std::string::npos) << logged;
}

// Two launchers started at once in one folder, each with a link: one becomes the main instance
// and holds the folder's lock for as long as it runs, the other hands its link over and ends
// with 0, and each link is processed once, by the main instance. Killed, the main instance
// leaves the lock free.
TEST(LauncherEntryTest, TwoStartsAtOnceGiveOneMainInstanceThatGetsBothLinks) {
    if (std::string(config::Logging) != "true") GTEST_SKIP() << "the links show only in the log file";
    ASSERT_FALSE(listening(13730)) << "port 13730 is held; end its program before running these tests";
    TempDir dir;
    const std::string program = copyLauncher(dir);
    const XServer xvfb;
    ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
    const std::string links[] = {"launcher://open?appId=00000000-0000-4000-8000-0000000000aa&from=first",
                                 "launcher://open?appId=00000000-0000-4000-8000-0000000000aa&from=second"};
    const std::vector<std::string> environment = {
        "DISPLAY=" + xvfb.Display(), "XDG_CACHE_HOME=" + dir.Sub("cache"), "XDG_DATA_HOME=" + dir.Sub("data"),
        "XDG_CONFIG_HOME=" + dir.Sub("config"), "ASAN_OPTIONS=detect_leaks=0"};
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) pids[i] = startWithEnvironment(program, links[i], environment);

    // One of them ends, with 0, and the other runs on.
    int ended = -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (ended < 0 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 2 && ended < 0; ++i) {
            if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) ended = i;
        }
        if (ended < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int main = ended < 0 ? 0 : 1 - ended;
    const auto stopAll = [&] {
        for (int i = 0; i < 2; ++i) {
            if (i == ended) continue;
            ::kill(pids[i], SIGKILL);
            ::waitpid(pids[i], nullptr, 0);
        }
    };
    if (ended < 0) {
        stopAll();
        FAIL() << "both starts ran on as main instances: " << TempDir::Read(dir.Sub("launcher.log"));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(::waitpid(pids[main], nullptr, WNOHANG), 0) << "the main instance runs on";

    // The main instance processes its own link and the handed-over one, each once.
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    };
    // A link is processed on a worker of its own after it is received: the wait is for the
    // handed-over link and for both links' processing.
    const std::string handedOver = "Received deep link: " + links[ended] + "\n";
    const bool arrived = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = TempDir::Read(dir.Sub("launcher.log"));
            bool all = text.find(handedOver) != std::string::npos;
            for (const std::string& link : links) {
                all = all && text.find("Processing deep link: " + link + "\n") != std::string::npos;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }();
    EXPECT_TRUE(arrived);
    const std::string logged = TempDir::Read(dir.Sub("launcher.log"));
    EXPECT_EQ(count(logged, "No other instance found"), 1u) << logged;
    EXPECT_EQ(count(logged, "Starting subsequent instance with args: " + links[ended] + "\n"), 1u) << logged;
    for (const std::string& link : links) EXPECT_EQ(count(logged, "Processing deep link: " + link + "\n"), 1u) << logged;
    EXPECT_EQ(count(logged, "error starting listener"), 0u) << logged;

    // The lock is the main instance's while it runs, and free once it has been killed.
    auto whileRunning = platform::FileLock::TryAcquire(dir.Sub("launcher.lock"));
    ASSERT_TRUE(whileRunning.has_value());
    EXPECT_FALSE(whileRunning->has_value());
    stopAll();
    auto afterKill = platform::FileLock::TryAcquire(dir.Sub("launcher.lock"));
    ASSERT_TRUE(afterKill.has_value());
    EXPECT_TRUE(afterKill->has_value());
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
