// Folder handles and the linked copy, what only Linux has: permission bits of what is made and
// kept, symbolic links that are never followed, and an ordinary user's view (the tests may run
// as root).
#include "platform/folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/ordinary_user.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::AsOrdinaryUser;
using testing::TempDir;
namespace fs = std::filesystem;

// The permission bits of made files are checked, so the umask is pinned to the usual one.
using testing::ScopedUmask;

// What lstat tells about one path. The default values stand for a path that could not be read:
// exists is false, and the type 0 matches none of the S_IF kinds compared below.
struct Node {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;  // the 07777 bits
    ino_t inode = 0;
};

// Uses lstat, so a link is described as a link. Any failure, not only a missing path, gives the
// empty Node. The values in the last line follow the order of the fields.
Node nodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_ino};
}

// A folder that cannot be opened gives an empty list and no exception, so the caller's comparison
// fails with a readable message. The order is that of the folder, so compare without regard to it.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

// Compares the copy with the original element by element: the same names, kinds and permission
// bits; files share their inode, links hold the same text, and nothing behind a link was copied.
void expectLinkedCopy(const std::string& from, const std::string& to) {
    // A missing copy has type 0 and stops the comparison here, before every single element is
    // reported as missing.
    const Node root = nodeOf(to);
    ASSERT_EQ(root.type, S_IFDIR);
    EXPECT_EQ(root.mode, nodeOf(from).mode);
    // Folders cannot be hard links, so the copy needs folders of its own. The same inode would
    // mean that both paths lead to the original.
    EXPECT_NE(root.inode, nodeOf(from).inode);
    std::vector<std::string> originals;
    // The iterator does not enter links to folders by default, so such a link is one element and
    // what lies behind it is not listed.
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(from).string();
        originals.push_back(rel);
        SCOPED_TRACE(rel);
        const Node original = nodeOf(it->path().string());
        const Node copy = nodeOf(to + "/" + rel);
        ASSERT_TRUE(copy.exists);
        EXPECT_EQ(copy.type, original.type);
        EXPECT_EQ(copy.mode, original.mode);
        if (original.type == S_IFREG) {
            // The same inode means both names are one file, so the bytes need no comparison.
            EXPECT_EQ(copy.inode, original.inode);
        } else if (original.type == S_IFDIR) {
            EXPECT_NE(copy.inode, original.inode);
        } else if (original.type == S_IFLNK) {
            // Compares the text of the links, not where they lead: "../outside" must stay
            // relative, and a dangling link has no target to compare.
            EXPECT_EQ(fs::read_symlink(to + "/" + rel), fs::read_symlink(it->path()));
        }
    }
    std::vector<std::string> copies;
    for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
        copies.push_back(it->path().lexically_relative(to).string());
    }
    // The loop above finds only what the copy lacks. Comparing the full lists also finds what it
    // has too much, such as files copied from behind a link.
    EXPECT_THAT(copies, UnorderedElementsAreArray(originals));
}

TEST(CopyTreeAsLinksPosixTest, CopiesTheTreeWithFilesAsHardLinks) {
    ScopedUmask umask(022);
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const std::string& from)> setUp;
    } cases[] = {
        {"an empty folder", [](const TempDir&, const std::string&) {}},
        {"nested folders and files",
         [](const TempDir& dir, const std::string&) {
             dir.Write("from/a/b/c.txt", "c");
             dir.Write("from/d.txt", "d");
             dir.Write("from/a/.hidden", "h");
             fs::create_directories(dir.Sub("from/e/f"));
         }},
        {"symbolic links are copied as links, never followed",
         [](const TempDir& dir, const std::string& from) {
             dir.Write("from/d.txt", "d");
             dir.Write("outside/secret.txt", "outside");
             fs::create_symlink("d.txt", from + "/file-link");
             fs::create_symlink("nowhere", from + "/dangling");
             fs::create_directory_symlink("../outside", from + "/folder-link");
             fs::create_directory_symlink(dir.Sub("outside"), from + "/absolute-link");
         }},
        {"permission bits are kept",
         [](const TempDir& dir, const std::string& from) {
             dir.Write("from/run.sh", "#!/bin/sh\n");
             dir.Write("from/private.txt", "p");
             dir.Write("from/readonly.txt", "r");
             dir.Write("from/nobits.txt", "n");
             dir.Write("from/closed/inner.txt", "i");
             dir.Write("from/group/inner.txt", "g");
             fs::permissions(from + "/run.sh", fs::perms(0755));
             fs::permissions(from + "/private.txt", fs::perms(0600));
             fs::permissions(from + "/readonly.txt", fs::perms(0444));
             // An ordinary user cannot open this file for reading, so it can reach the copy only
             // as a hard link, which does not read the bytes.
             fs::permissions(from + "/nobits.txt", fs::perms(0));
             fs::permissions(from + "/group", fs::perms(0750));
             // A folder without write access still gets its content in the copy.
             fs::permissions(from + "/closed", fs::perms(0555));
             // The top folder gets unusual bits too, since expectLinkedCopy compares them
             // separately from the elements inside. They are set after the content has been made.
             fs::permissions(from, fs::perms(0711));
         }},
    };
    for (const auto& c : cases) {
        // Root may write into a folder without write bits, which would hide a copy that sets 0555
        // on "closed" before filling it. As an ordinary user that order fails.
        for (bool ordinary : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (ordinary ? ", as an ordinary user" : ""));
            TempDir dir;
            const std::string from = dir.Sub("from");
            fs::create_directory(from);
            c.setUp(dir, from);

            // Declared outside the lambda so that the outcome of either run can be checked after
            // it.
            Result<void> copied;
            auto run = [&] { copied = platform::CopyTreeAsLinks(from, dir.Sub("to")); };
            if (ordinary) AsOrdinaryUser(run);
            else run();
            ASSERT_TRUE(copied) << copied.error().Message();
            expectLinkedCopy(from, dir.Sub("to"));
            // Only the case with links makes this folder. A second name in it would mean that the
            // copy wrote through one of the links.
            if (fs::exists(dir.Sub("outside"))) {
                EXPECT_THAT(namesIn(dir.Sub("outside")), UnorderedElementsAre("secret.txt"));
            }
        }
    }
}

TEST(CopyTreeAsLinksPosixTest, CopiesTheBytesOfAFileThatMayNotBeLinked) {
    // Linux refuses an ordinary user a hard link to someone else's file that the user may not
    // write (protected hard links); the copy then holds the bytes instead.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    // Stays empty when the setting cannot be read, and the test is then skipped as well.
    std::string protectedLinks;
    std::ifstream("/proc/sys/fs/protected_hardlinks") >> protectedLinks;
    if (protectedLinks != "1") GTEST_SKIP() << "hard links are not protected on this system";

    TempDir dir;
    const std::string from = dir.Sub("from");
    dir.Write("from/theirs.txt", "someone else's data");
    dir.Write("from/mine.txt", "my data");
    // Others may read the file but not write it. That is just what the test needs: the link is
    // refused, yet the bytes can still be copied.
    fs::permissions(from + "/theirs.txt", fs::perms(0644));
    ASSERT_EQ(::chown((from + "/theirs.txt").c_str(), 65534, 65534), 0);

    Result<void> copied;
    AsOrdinaryUser([&] { copied = platform::CopyTreeAsLinks(from, dir.Sub("to")); });
    ASSERT_TRUE(copied) << copied.error().Message();

    const Node theirs = nodeOf(dir.Sub("to/theirs.txt"));
    EXPECT_EQ(theirs.type, S_IFREG);
    // A different inode shows that this is a separate file and not a link. Its bits and bytes must
    // still match the original.
    EXPECT_NE(theirs.inode, nodeOf(from + "/theirs.txt").inode);
    EXPECT_EQ(theirs.mode, 0644u);
    EXPECT_EQ(TempDir::Read(dir.Sub("to/theirs.txt")), "someone else's data");
    // The fallback applies to the one refused file; its neighbour is still linked.
    EXPECT_EQ(nodeOf(dir.Sub("to/mine.txt")).inode, nodeOf(from + "/mine.txt").inode);
}

TEST(FolderHandlePosixTest, OpensAndMakesChildFoldersWithoutFollowingLinks) {
    ScopedUmask umask(022);
    TempDir dir;
    dir.Write("outside/keep.txt", "keep");
    dir.Write("root/file", "a file");
    // A link's text is read from the folder that holds the link, so "../outside" leads to the
    // folder beside "root", and "nowhere" would be root/nowhere.
    fs::create_directory_symlink("../outside", dir.Sub("root/dirlink"));
    fs::create_symlink("nowhere", dir.Sub("root/dangling"));
    fs::create_directory_symlink("root", dir.Sub("rootlink"));

    auto root = platform::Folder::Open(dir.Sub("root") + "/");
    ASSERT_TRUE(root) << root.error().Message();
    // The separator given to Open is dropped, so the paths of children built from this one do not
    // get a double slash.
    EXPECT_EQ(root->Path(), dir.Sub("root"));

    auto made = root->OpenOrMakeChild("made", 0750);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->Path(), dir.Sub("root/made"));
    // 0750 has none of the bits in the umask 022, so it is kept whole.
    EXPECT_EQ(nodeOf(dir.Sub("root/made")).mode, 0750u);
    auto deeper = made->OpenOrMakeChild("deeper", 0777);
    ASSERT_TRUE(deeper);
    // Here the umask does take bits away: 0777 without 022 leaves 0755. OpenOrMakeChild does not
    // set the asked bits again afterwards.
    EXPECT_EQ(nodeOf(dir.Sub("root/made/deeper")).mode, 0755u);
    // An existing folder opens as it is.
    auto again = root->OpenOrMakeChild("made", 0700);
    ASSERT_TRUE(again);
    // The mode given to OpenOrMakeChild counts only when the folder is made, so 0700 has no effect
    // on one that exists.
    EXPECT_EQ(nodeOf(dir.Sub("root/made")).mode, 0750u);

    // All three names are taken by something that is not a folder. The link to a real folder gets
    // the same answer as the file, since following it would lead out of "root".
    for (const char* name : {"file", "dirlink", "dangling"}) {
        SCOPED_TRACE(name);
        auto refused = root->OpenOrMakeChild(name, 0755);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Message(), "mkdir " + dir.Sub("root/") + name + ": not a directory");
    }
    EXPECT_THAT(namesIn(dir.Sub("outside")), UnorderedElementsAre("keep.txt"));
    // Making a folder through the dangling link would have put one at the link's target.
    EXPECT_FALSE(nodeOf(dir.Sub("root/nowhere")).exists);

    struct Case {
        std::string path, message;
        bool notExist;
    } opens[] = {
        {dir.Sub("rootlink"), "open " + dir.Sub("rootlink") + ": not a directory", false},
        {dir.Sub("root/file"), "open " + dir.Sub("root/file") + ": not a directory", false},
        {dir.Sub("missing"), "open " + dir.Sub("missing") + ": no such file or directory", true},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.path);
        auto opened = platform::Folder::Open(c.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().Message(), c.message);
        EXPECT_EQ(IsNotExist(opened.error()), c.notExist);
    }
}

// The bits the umask takes away, read without changing it.
TEST(FolderHandlePosixTest, TheCreationMaskIsTheUmask) {
    // 0 is among the values because an empty mask is a valid answer and must not be taken for a
    // failure.
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
        // The trace prints the mask in decimal, so 022 appears as 18, 027 as 23 and 077 as 63.
        SCOPED_TRACE(mask);
        ScopedUmask pinned(mask);
        // The umask call can tell the old mask only by setting a new one. Reading twice shows a
        // reader that does this and does not put the old one back: the second answer would differ.
        EXPECT_EQ(platform::CreationMask(), mask);
        EXPECT_EQ(platform::CreationMask(), mask) << "reading it changed it";
    }
}

TEST(FolderHandlePosixTest, ARefusedNameChangesNoPermissionBits) {
    TempDir dir;
    fs::create_directory(dir.Sub("root"));
    dir.Write("file", "outside");
    // Differs from the 0600 asked for below, so a change would show.
    fs::permissions(dir.Sub("file"), fs::perms(0640));
    auto root = platform::Folder::Open(dir.Sub("root"));
    ASSERT_TRUE(root);
    // The file exists and "../file" does lead to it from "root". The refusal is therefore about
    // the name, which must be a direct child, and not about a missing file.
    auto refused = root->SetChildPermissions("../file", 0600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), ErrorCode::InvalidArgument);
    EXPECT_EQ(nodeOf(dir.Sub("file")).mode, 0640u);
}

TEST(FolderHandlePosixTest, TempFilesReplaceTargetsAndLinksAreNeverFollowed) {
    ScopedUmask umask(022);
    TempDir dir;
    dir.Write("outside.txt", "outside");
    fs::permissions(dir.Sub("outside.txt"), fs::perms(0644));
    dir.Write("root/old.txt", "old");
    // Read-only for its owner as well, so that replacing it cannot work by opening and overwriting
    // it.
    fs::permissions(dir.Sub("root/old.txt"), fs::perms(0444));
    fs::create_directory(dir.Sub("root/sub"));
    fs::create_symlink("../outside.txt", dir.Sub("root/link"));

    AsOrdinaryUser([&] {
        auto root = platform::Folder::Open(dir.Sub("root"));
        ASSERT_TRUE(root);

        // A new file without write bits is still written through its handle.
        auto temp = root->CreateTemp(".t-", 0444);
        ASSERT_TRUE(temp) << temp.error().Message();
        EXPECT_THAT(temp->name, StartsWith(".t-"));
        EXPECT_EQ(temp->file.Path(), dir.Sub("root/") + temp->name);
        // The bits are in place from the creation on, before a byte is written or the file gets
        // its final name.
        EXPECT_EQ(nodeOf(temp->file.Path()).mode, 0444u);
        // Linux checks permission bits when a file is opened and not at each write, so the handle
        // obtained at creation may still write.
        ASSERT_TRUE(temp->file.WriteAll("new data"));
        ASSERT_TRUE(temp->file.Close());
        // The same prefix a second time, while the first file still exists, must give another
        // name. Nothing is written to this one.
        auto other = root->CreateTemp(".t-", 0644);
        ASSERT_TRUE(other);
        EXPECT_NE(other->name, temp->name);

        // Renaming over a link replaces the link, not the file it points to.
        ASSERT_TRUE(root->RenameChild(temp->name, "link"));
        // The name is now a regular file, so the link is gone. The text in outside.txt is checked
        // after the lambda.
        EXPECT_EQ(nodeOf(dir.Sub("root/link")).type, S_IFREG);
        EXPECT_EQ(TempDir::Read(dir.Sub("root/link")), "new data");
        // And over a read-only file the user could not write into.
        ASSERT_TRUE(root->RenameChild(other->name, "old.txt"));
        // Empty because nothing was written to the second temporary file; "old" here would mean
        // that the target was not replaced.
        EXPECT_EQ(TempDir::Read(dir.Sub("root/old.txt")), "");
        auto missing = root->RenameChild("gone", "x");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().Message(),
                  "rename " + dir.Sub("root/gone") + " " + dir.Sub("root/x") + ": no such file or directory");
        EXPECT_TRUE(IsNotExist(missing.error()));
    });
    EXPECT_EQ(TempDir::Read(dir.Sub("outside.txt")), "outside");

    // The handle used above belonged to the lambda, so the folder is opened again for the
    // remaining checks.
    auto root = platform::Folder::Open(dir.Sub("root"));
    ASSERT_TRUE(root);
    // A new link is needed, since "link" was turned into a regular file by the rename.
    fs::create_symlink("../outside.txt", dir.Sub("root/link2"));
    auto info = root->ChildInfo("link2");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, platform::FileKind::Link);
    auto chmodLink = root->SetChildPermissions("link2", 0600);
    ASSERT_FALSE(chmodLink);
    // Only the call and the path are compared; the reason after them is left open.
    EXPECT_THAT(chmodLink.error().Message(), StartsWith("chmod " + dir.Sub("root/link2") + ": "));
    // The bits of the link's target stay at 0644. Had the change followed the link, they would be
    // 0600.
    EXPECT_EQ(nodeOf(dir.Sub("outside.txt")).mode, 0644u);
    // A regular file can be changed. This one came from the second temporary file, made with 0644,
    // so 0640 is a real change.
    ASSERT_TRUE(root->SetChildPermissions("old.txt", 0640));
    EXPECT_EQ(nodeOf(dir.Sub("root/old.txt")).mode, 0640u);

    ASSERT_TRUE(root->RemoveChild("link2"));
    EXPECT_FALSE(nodeOf(dir.Sub("root/link2")).exists);
    // RemoveChild took away the link and left the file it points to.
    EXPECT_EQ(TempDir::Read(dir.Sub("outside.txt")), "outside");
    // "sub" is empty, so it is refused for being a folder and not for having content.
    auto folder = root->RemoveChild("sub");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().Message(), "remove " + dir.Sub("root/sub") + ": is a directory");
    auto gone = root->ChildInfo("missing");
    ASSERT_FALSE(gone);
    // ChildInfo reports its failure as an lstat, in keeping with its describing a link and not the
    // link's target.
    EXPECT_EQ(gone.error().Message(), "lstat " + dir.Sub("root/missing") + ": no such file or directory");

    auto space = root->FreeSpace();
    ASSERT_TRUE(space) << space.error().Message();
    EXPECT_GT(*space, 0u);
}

}  // namespace
}  // namespace launcher
