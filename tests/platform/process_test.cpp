// Which processes run a given file: real programs started and ended by the test, the same way
// on Linux and on Windows.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::TempDir;

// A program that runs until the test ends it; it is killed and waited for when the test ends
// early.
class Child {
public:
    explicit Child(const std::string& program)
        : m_process(std::make_unique<testing::ChildProcess>(program, std::vector<std::string>{"600"})) {}

    // Kills the child and waits until it has gone.
    void End() { m_process->Kill(); }

private:
    std::unique_ptr<testing::ChildProcess> m_process;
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
        std::filesystem::copy_file(testing::SleeperProgram(), launcher);
        std::filesystem::copy_file(testing::SleeperProgram(), other);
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
