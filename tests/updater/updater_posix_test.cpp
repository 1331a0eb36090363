// The updater, what only Linux has: permission bits (a new executable that may not be run, the
// mode of the log it makes) and a working folder that nobody may write to.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/scoped_umask.h"
#include "updater/updater_fixture.h"

namespace launcher {
namespace {

using testing::LogLines;
using testing::ScopedUmask;
using testing::WaitFor;

class UpdaterPosixTest : public testing::UpdaterFixture {};

TEST_F(UpdaterPosixTest, ANewExecutableWithoutExecutePermissionIsRolledBack) {
    writeStandIn("launcher.exe", "silent", "old");
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "confirm", "new");
    ASSERT_TRUE(platform::SetPermissions(newFile, 0644));
    expectRolledBackAfterAFailedStart(newFile, "permission denied");
}

// Started from a folder it may not write to, the updater makes its log in its own folder, with
// the mode 0644 under the usual umask.
TEST_F(UpdaterPosixTest, TheLogIsMadeInItsOwnFolderWithMode0644) {
    ScopedUmask mask(022);
    const std::string newFile = writeStandIn(".tmp/launcher.exe", "silent", "new");
    EXPECT_EQ(runUpdater({newFile, target, "true"}, "/proc"), 0);
    auto info = platform::Stat(log());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->permissions, 0644u);
    EXPECT_FALSE(LogLines(log()).empty());
    ASSERT_TRUE(WaitFor([&] { return starts() == "new started for the hand-over\n"; })) << starts();
}

}  // namespace
}  // namespace launcher
