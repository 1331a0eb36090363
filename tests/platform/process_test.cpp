#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace launcher {
namespace {

using testing::TempDir;

// A child process running the program; it is killed and reaped when the test ends early.
class Child {
public:
    explicit Child(const std::string& program) {
        std::string name = program;
        std::string seconds = "600";
        char* argv[] = {name.data(), seconds.data(), nullptr};
        const int rc = ::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ);
        EXPECT_EQ(rc, 0) << "posix_spawn " << program;
        if (rc != 0) m_pid = -1;
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Kills the child and waits until it has been reaped.
    void End() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Polls the condition until it holds or a generous deadline passes.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class ProcessTest : public ::testing::Test {
protected:
    // Copies of one program under two names: the same content, but two different files.
    void SetUp() override {
        std::filesystem::copy_file("/bin/sleep", launcher);
        std::filesystem::copy_file("/bin/sleep", other);
    }
    TempDir dir;
    const std::string launcher = dir.Sub("launcher.exe");
    const std::string other = dir.Sub("other.exe");
};

TEST_F(ProcessTest, SeesAChildThatRunsTheFileUntilItHasEnded) {
    EXPECT_FALSE(platform::ProcessRunsExecutable(launcher));

    Child child(launcher);
    // The child runs the file once its exec has happened, which the test cannot time.
    ASSERT_TRUE(waitFor([&] { return platform::ProcessRunsExecutable(launcher); }));
    EXPECT_FALSE(platform::ProcessRunsExecutable(other)) << "a copy with the same bytes is another file";

    platform::ExecutableUsers users(launcher);
    EXPECT_TRUE(users.AnyRunning());
    EXPECT_TRUE(users.AnyRunning()) << "asking again changes nothing while it runs";

    child.End();
    EXPECT_FALSE(platform::ProcessRunsExecutable(launcher));
    EXPECT_FALSE(users.AnyRunning()) << "a remembered process that has ended no longer counts";
}

TEST_F(ProcessTest, CountsAnyOfSeveralAndOnlyTheFileAskedFor) {
    Child first(launcher);
    Child second(launcher);
    Child unrelated(other);
    ASSERT_TRUE(waitFor([&] { return platform::ProcessRunsExecutable(other); }));

    platform::ExecutableUsers users(launcher);
    ASSERT_TRUE(waitFor([&] { return users.AnyRunning(); }));
    first.End();
    EXPECT_TRUE(users.AnyRunning()) << "the second one still runs it";
    second.End();
    EXPECT_FALSE(users.AnyRunning());
    EXPECT_TRUE(platform::ProcessRunsExecutable(other));

    EXPECT_FALSE(platform::ProcessRunsExecutable(dir.Sub("missing.exe")));
}

}  // namespace
}  // namespace launcher
