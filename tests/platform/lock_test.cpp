// The file lock between real processes: a holder that is another process refuses this one
// until it ends (killed included), a lock this process holds refuses another process, and a
// program that the holder starts does not keep the lock alive after the holder gives it up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/lock.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// What the holder program answered ("held" or "busy"), waiting until it has answered.
std::string answerOf(const std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto text = ReadFile(answer, 100)) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "no answer";
}

// Whether this process can take the lock now; a lock taken is given up at once.
bool lockIsFree(const std::string& path) {
    auto lock = FileLock::TryAcquire(path);
    EXPECT_TRUE(lock.has_value()) << lock.error().Message();
    return lock.has_value() && lock->has_value();
}

class FileLockTest : public ::testing::Test {
protected:
    TempDir dir;
    const std::string lock = dir.Sub(LauncherLockName);
};

TEST_F(FileLockTest, AnotherProcessHoldsItUntilItIsKilled) {
    ChildProcess holder(LOCK_HOLDER, {lock, dir.Sub("answer")});
    ASSERT_EQ(answerOf(dir.Sub("answer")), "held") << "the lock file is made when it is missing";
    EXPECT_FALSE(lockIsFree(lock));
    EXPECT_FALSE(lockIsFree(lock)) << "asking again changes nothing while the holder runs";
    holder.Kill();
    EXPECT_TRUE(lockIsFree(lock)) << "a killed holder leaves the lock free";
}

TEST_F(FileLockTest, RefusesAnotherProcessWhileHeldHereAndNotAfterwards) {
    auto held = FileLock::TryAcquire(lock);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    ASSERT_TRUE(held->has_value());
    EXPECT_FALSE(lockIsFree(lock)) << "a second holder in the same process is refused too";
    {
        ChildProcess refused(LOCK_HOLDER, {lock, dir.Sub("first")});
        EXPECT_EQ(answerOf(dir.Sub("first")), "busy");
        EXPECT_EQ(refused.WaitForExitCode(), 0);
    }

    // A moved lock stays held; the lock goes with the last owner.
    FileLock moved = std::move(**held);
    held->reset();
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(lockIsFree(lock));
    moved.Release();
    EXPECT_FALSE(moved.Held());
    ChildProcess holder(LOCK_HOLDER, {lock, dir.Sub("second")});
    EXPECT_EQ(answerOf(dir.Sub("second")), "held");
}

TEST_F(FileLockTest, AStartedProgramDoesNotInheritIt) {
    auto held = FileLock::TryAcquire(lock);
    ASSERT_TRUE(held.has_value() && held->has_value());
    // A program that this process starts while it holds the lock, and that runs on.
    ChildProcess started(LOCK_HOLDER, {dir.Sub("other.lock"), dir.Sub("other")});
    ASSERT_EQ(answerOf(dir.Sub("other")), "held");
    held->reset();
    EXPECT_TRUE(lockIsFree(lock)) << "the started program still running must not keep the lock";
    EXPECT_TRUE(started.Running());
}

TEST_F(FileLockTest, AFolderThatIsNotThereIsAnError) {
    auto lock = FileLock::TryAcquire(dir.Sub("missing/launcher.lock"));
    ASSERT_FALSE(lock.has_value());
    EXPECT_TRUE(IsNotExist(lock.error()));
    EXPECT_EQ(lock.error().Message().rfind("open " + dir.Sub("missing/launcher.lock") + ": ", 0), 0u)
        << lock.error().Message();
}

}  // namespace
}  // namespace launcher::platform
