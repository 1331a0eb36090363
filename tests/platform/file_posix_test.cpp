// Files and folders by path, what only Linux has: permission bits of what is made, symbolic
// links that are never followed, a folder read as a file, and an ordinary user's refusals (the
// tests may run as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/ordinary_user.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using ::testing::UnorderedElementsAre;
using testing::AsOrdinaryUser;
using testing::TempDir;
namespace fs = std::filesystem;

// The permission bits of made files are checked, so the umask is pinned to the usual one.
using testing::ScopedUmask;

// symlink_status looks at the path itself, so a link would give its own bits and not its target's.
// The mask drops what is not a permission bit, so the result compares directly with an octal
// number such as 0750u.
unsigned permissionsOf(const std::string& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

TEST(RemoveTreePosixTest, RemovesLinksWithoutFollowingThem) {
    struct Case {
        const char* what;
        // Builds the case under the folder and returns the path to remove.
        std::function<std::string(const TempDir&)> setUp;
    } cases[] = {
        {"a link inside the tree to a folder outside it",
         [](const TempDir& dir) {
             dir.Write("tree/a.txt", "a");
             fs::create_directory_symlink(dir.Sub("outside"), dir.Sub("tree/link"));
             return dir.Sub("tree");
         }},
        {"the path itself is a link to a folder outside",
         [](const TempDir& dir) {
             fs::create_directory_symlink(dir.Sub("outside"), dir.Sub("tree"));
             return dir.Sub("tree");
         }},
        {"a dangling link",
         [](const TempDir& dir) {
             fs::create_symlink(dir.Sub("nowhere"), dir.Sub("tree"));
             return dir.Sub("tree");
         }},
    };
    // Every case uses the names "tree" and "outside", so each gets a temporary folder of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The witness: had the removal gone through a link into "outside", this file would be gone
        // at the end of the round.
        dir.Write("outside/keep.txt", "keep");
        const std::string target = c.setUp(dir);

        auto removed = platform::RemoveTree(target);
        ASSERT_TRUE(removed) << removed.error().Message();
        // Plain fs::exists(target) follows links, so a dangling link left in place would count as
        // gone. The status of the link itself tells the two apart.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(TempDir::Read(dir.Sub("outside/keep.txt")), "keep");
    }
}

TEST(RemoveTreePosixTest, KeepsGoingAfterAFailureAndReportsIt) {
    TempDir dir;
    dir.Write("tree/locked/stuck.txt", "stuck");
    for (const char* name : {"tree/a/1.txt", "tree/m/2.txt", "tree/z/3.txt"}) dir.Write(name, "free");
    // Removing a name needs write access to the folder that holds it, not to the file. With 0555
    // on "locked", stuck.txt cannot be unlinked, while "locked" itself still can be listed.
    fs::permissions(dir.Sub("tree/locked"), fs::perms(0555));

    // Root passes over permission bits, so the failure shows only as an ordinary user. A failed
    // ASSERT in the lambda leaves just the lambda; the checks below still run.
    AsOrdinaryUser([&] {
        auto removed = platform::RemoveTree(dir.Sub("tree"));
        ASSERT_FALSE(removed);
        // The error is the one from the file that could not go. "locked" and "tree" cannot be
        // removed either, being not empty, but those later failures must not replace the first
        // cause.
        EXPECT_EQ(removed.error().Message(), "unlinkat " + dir.Sub("tree/locked/stuck.txt") + ": permission denied");
        EXPECT_TRUE(Is(removed.error(), ErrorCode::Permission));
    });
    // Every sibling went, whichever order the folder listed them in; only the locked part stays.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.Sub("tree"))) left.push_back(entry.path().filename());
    EXPECT_THAT(left, UnorderedElementsAre("locked"));
    EXPECT_EQ(TempDir::Read(dir.Sub("tree/locked/stuck.txt")), "stuck");
}

TEST(FilePermissionsTest, MadeFoldersAndFilesGetTheirBits) {
    // The umask takes bits away from what is asked for at creation. 022 removes only group and
    // other write, which none of the modes below contain, so each is expected unchanged; a umask
    // of 077 would turn 0750 into 0700.
    ScopedUmask mask(022);
    TempDir dir;
    ASSERT_TRUE(platform::MakeDirs(dir.Sub("p/q"), 0750));
    // The parent made on the way gets the same bits as the last folder, not a default.
    EXPECT_EQ(permissionsOf(dir.Sub("p")), 0750u);
    EXPECT_EQ(permissionsOf(dir.Sub("p/q")), 0750u);

    auto out = platform::File::Open(dir.Sub("data.bin"), platform::OpenMode::CreateTruncate(0640));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(permissionsOf(dir.Sub("data.bin")), 0640u);

    const std::string log = dir.Sub("log.txt");
    auto appended = platform::File::Open(log, platform::OpenMode::Append(0644));
    ASSERT_TRUE(appended);
    ASSERT_TRUE(appended->Close());
    EXPECT_EQ(permissionsOf(log), 0644u);
    // The mode counts only when the file is created. The log already exists with 0644, so the 0600
    // given here has no effect.
    ASSERT_TRUE(platform::WriteFile(log, "new", 0600));
    EXPECT_EQ(permissionsOf(log), 0644u) << "an existing file keeps its permission bits";

    // Unlike the mode at creation, this one applies to a file that already exists.
    ASSERT_TRUE(platform::SetPermissions(log, 0751));
    EXPECT_EQ(permissionsOf(log), 0751u);
}

TEST(FilePosixTest, RefusesLinksWhenAskedAndTellsFilesFromFolders) {
    TempDir dir;
    const std::string path = dir.Write("log.txt", "text");
    fs::create_symlink(path, dir.Sub("link.txt"));
    platform::OpenMode noFollow = platform::OpenMode::Read();
    noFollow.noFollow = true;
    auto throughLink = platform::File::Open(dir.Sub("link.txt"), noFollow);
    ASSERT_FALSE(throughLink);
    // These are the words for ELOOP, which Linux gives when an open that must not follow links
    // meets one as the last part of the path. A single link is enough; no loop is needed.
    EXPECT_EQ(throughLink.error().Message(), "open " + dir.Sub("link.txt") + ": too many levels of symbolic links");

    // Listing a file is refused as a folder that is not one.
    auto notFolder = platform::ListFolder(path);
    ASSERT_FALSE(notFolder);
    EXPECT_EQ(notFolder.error().Message(), "open " + path + ": not a directory");

    // Reading a folder opens but fails on the first read, naming the path.
    auto folder = platform::File::Open(dir.Path(), platform::OpenMode::Read());
    // Linux lets a folder be opened for reading, so a successful Open does not prove that the path
    // is a file. The refusal comes with the first Read.
    ASSERT_TRUE(folder);
    char byte;
    auto n = folder->Read(&byte, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "read " + dir.Path() + ": is a directory");
}

TEST(FilePosixTest, AnOrdinaryUserCannotWriteIntoAReadOnlyFolder) {
    TempDir dir;
    fs::create_directory(dir.Sub("locked"));
    // Without write access to the folder no name can be added to it, whatever mode the new file or
    // folder asks for.
    fs::permissions(dir.Sub("locked"), fs::perms(0555));
    const std::string path = dir.Sub("locked/new.txt");

    AsOrdinaryUser([&] {
        auto file = platform::File::Open(path, platform::OpenMode::CreateTruncate(0644));
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().Message(), "open " + path + ": permission denied");
        EXPECT_TRUE(Is(file.error(), ErrorCode::Permission));

        // WriteFile has to create the file as well, so it meets the same refusal and must pass on
        // the Permission code.
        auto written = platform::WriteFile(path, "x", 0644);
        ASSERT_FALSE(written);
        EXPECT_TRUE(Is(written.error(), ErrorCode::Permission));

        auto made = platform::MakeDirs(dir.Sub("locked/sub"), 0755);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().Message(), "mkdir " + dir.Sub("locked/sub") + ": permission denied");
    });
    // Neither failed call may leave an empty file behind. The folder can still be searched with
    // 0555, so a file there would be seen.
    EXPECT_FALSE(fs::exists(path));
}

TEST(FileInfoPosixTest, StatFollowsLinksAndLstatDoesNot) {
    TempDir dir;
    const std::string file = dir.Write("file.txt", "12345");
    // Unusual bits, so that the check on info->permissions cannot pass with the bits a new file
    // gets by default.
    fs::permissions(file, fs::perms(0754));
    fs::create_directory(dir.Sub("folder"));
    fs::create_symlink(file, dir.Sub("to-file"));
    fs::create_directory_symlink(dir.Sub("folder"), dir.Sub("to-folder"));

    struct Case {
        const char* name;
        platform::FileKind stat;
        platform::FileKind lstat;
    } cases[] = {
        {"to-file", platform::FileKind::File, platform::FileKind::Link},
        {"to-folder", platform::FileKind::Folder, platform::FileKind::Link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto followed = platform::Stat(dir.Sub(c.name));
        auto own = platform::Lstat(dir.Sub(c.name));
        ASSERT_TRUE(followed);
        ASSERT_TRUE(own);
        EXPECT_EQ(followed->kind, c.stat);
        EXPECT_EQ(own->kind, c.lstat);
    }

    auto info = platform::Stat(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->permissions, 0754u);
    auto viaLink = platform::Stat(dir.Sub("to-file"));
    ASSERT_TRUE(viaLink);
    // An inode number is unique only within its device, so both must match to show that the link
    // led to the same file.
    EXPECT_EQ(viaLink->device, info->device);
    EXPECT_EQ(viaLink->inode, info->inode);
}

}  // namespace
}  // namespace launcher
