// The updater, what only Windows has: a running executable is locked. While the old launcher
// runs, its file can be neither removed nor replaced, which the updater waits out before the
// swap.
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "updater/updater_fixture.h"

namespace launcher {
namespace {

using testing::Occurrences;
using testing::WaitFor;

class UpdaterWindowsTest : public testing::UpdaterFixture {};

TEST_F(UpdaterWindowsTest, TheRunningLauncherIsLockedUntilItEndsAndOnlyThenReplaced) {
    const std::string oldContent = read(writeStandIn("launcher.exe", "silent", "old"));
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
    const std::string newContent = read(newFile);
    auto old = startOld();
    auto run = startUpdater({newFile, target, "true"});

    auto removed = platform::RemoveFile(target);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(Is(removed.error(), ErrorCode::Permission)) << removed.error().Message();
    EXPECT_FALSE(MoveFileExW(std::filesystem::path(newFile).c_str(), std::filesystem::path(target).c_str(),
                             MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read(target), oldContent);
    // The updater meets the same lock and waits until the old launcher has ended.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(log(), "is still running") >= 1; })) << read(log());
    EXPECT_EQ(read(target), oldContent);
    old->Kill();
    EXPECT_EQ(run->WaitForExitCode(), 0) << read(log());
    EXPECT_EQ(read(target), newContent);
    ASSERT_TRUE(WaitFor([&] { return starts() == "old started\nnew started for the hand-over\n"; })) << starts();
}

}  // namespace
}  // namespace launcher
