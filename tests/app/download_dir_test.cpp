/*
 * Checks that getDownloadDir derives a .tmp folder from the executable's path without creating it,
 * and that a failure to learn that path comes back with both prefixes in front.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/download_dir.h"
#include "support/temp_dir.h"
#include "support/test_system.h"

namespace launcher {
namespace {

TEST(DownloadDirTest, IsTmpBesideTheExecutableEvenBeforeItExists) {
    testing::TempDir dir;
    testing::TestSystem system(dir.Sub("launcher"));
    auto tmp = app::getDownloadDir(system);
    ASSERT_TRUE(tmp.has_value());
    EXPECT_EQ(*tmp, dir.Sub(".tmp"));
    EXPECT_FALSE(std::filesystem::exists(*tmp));
}

TEST(DownloadDirTest, WrapsAnUnknownExecutablePath) {
    testing::TestSystem system("");
    system.FailExecutablePath(Error("readlink /proc/self/exe: no such file or directory", ErrorCode::NotExist));
    auto tmp = app::getDownloadDir(system);
    ASSERT_FALSE(tmp.has_value());
    EXPECT_EQ(tmp.error().Message(),
              "failed to get current dir: failed to get executable path: readlink /proc/self/exe: no such file or directory");
    // The prefixes change only the message; the not-exist code is still found.
    EXPECT_TRUE(IsNotExist(tmp.error()));
}

}  // namespace
}  // namespace launcher
