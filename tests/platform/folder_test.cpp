// Folder handles and the linked copy of a tree, the same on Linux and on Windows: children made
// and opened by one-element names only, temporary files renamed into place, and a copy whose
// files are hard links. Permission bits, symbolic links and an ordinary user's view are in
// folder_posix_test.cpp; Windows' own separators in platform_windows_test.cpp.
#include "platform/folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs platform::Folder and platform::CopyTreeAsLinks on real files in a TempDir, then checks the
// outcome on disk through std::filesystem, TempDir::Read and platform::Lstat as well as through
// the returned results. The two helpers hold the shared checks: one lists a folder's entries, the
// other compares a source tree with its copy. No test uses another's files, but inside a test the
// steps build on each other, so a file moved early is expected to be missing later. Many failures
// are compared by their whole message: operation, path or paths, then the reason.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec the iterator's constructor does not throw: a folder that cannot be opened gives an
    // empty list, just as an empty folder does.
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

// The copy has the same names and kinds as the original; its files are the original's files
// (the same inode), its folders are new ones.
void expectLinkedCopy(const std::string& from, const std::string& to) {
    auto root = platform::Lstat(to);
    // ASSERT_TRUE returns from this helper only, so the calling test carries on after a failure
    // here.
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind, platform::FileKind::Folder);
    // A different inode shows that the root of the copy is a folder of its own and not the source
    // under a second name.
    EXPECT_NE(root->inode, platform::Lstat(from)->inode);
    std::vector<std::string> originals;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        // The relative path is worked out from the text alone, with forward slashes on both
        // systems, so one string such as "a/b/c.txt" can be appended to either root.
        const std::string rel = it->path().lexically_relative(from).generic_string();
        originals.push_back(rel);
        SCOPED_TRACE(rel);
        auto original = platform::Lstat(from + "/" + rel);
        auto copy = platform::Lstat(to + "/" + rel);
        ASSERT_TRUE(original);
        // Both results are dereferenced below, so the walk has to stop at the first entry that is
        // missing from the copy.
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->kind, original->kind);
        if (original->kind == platform::FileKind::File) {
            EXPECT_EQ(copy->inode, original->inode);
            EXPECT_EQ(TempDir::Read(to + "/" + rel), TempDir::Read(from + "/" + rel));
        } else {
            EXPECT_NE(copy->inode, original->inode);
        }
    }
    // The first walk finds only what the copy lacks. This second one finds what it has too much
    // of, and the comparison ignores order because directory iteration promises none.
    std::vector<std::string> copies;
    for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
        copies.push_back(it->path().lexically_relative(to).generic_string());
    }
    EXPECT_THAT(copies, UnorderedElementsAreArray(originals));
}

TEST(CopyTreeAsLinksTest, CopiesTheTreeWithFilesAsHardLinks) {
    struct Case {
        const char* what;
        // Fills the "from" folder, which the loop has already made, so the empty case has nothing
        // to do.
        std::function<void(const TempDir&)> setUp;
    } cases[] = {
        {"an empty folder", [](const TempDir&) {}},
        {"nested folders and files",
         [](const TempDir& dir) {
             dir.Write("from/a/b/c.txt", "c");
             dir.Write("from/d.txt", "d");
             dir.Write("from/a/.hidden", "h");
             // No file lies below e/f, so a copy that made folders only as parents of files would
             // miss it.
             fs::create_directories(dir.Sub("from/e/f"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh folder: "to" must not exist yet, since CopyTreeAsLinks is
        // expected to refuse an existing target.
        TempDir dir;
        fs::create_directory(dir.Sub("from"));
        c.setUp(dir);

        auto copied = platform::CopyTreeAsLinks(dir.Sub("from"), dir.Sub("to"));
        ASSERT_TRUE(copied) << copied.error().Message();
        expectLinkedCopy(dir.Sub("from"), dir.Sub("to"));
        // The original can go and the copy keeps the bytes.
        ASSERT_TRUE(platform::RemoveTree(dir.Sub("from")));
        // Only the nested case has d.txt. Its bytes outlive the source because a hard-linked
        // file's data stays until its last name is removed.
        if (fs::exists(dir.Sub("to/d.txt"))) {
            EXPECT_EQ(TempDir::Read(dir.Sub("to/d.txt")), "d");
        }
    }
}

TEST(CopyTreeAsLinksTest, FailsWithoutMakingAnythingWhenItCannotStart) {
    TempDir dir;
    dir.Write("from/a.txt", "a");
    const std::string file = dir.Write("file", "not a folder");
    dir.Write("taken/mine.txt", "mine");
    struct Case {
        const char* what;
        std::string from, to, message;
        // A source of the wrong kind is expected to carry no particular code (None), so there only
        // the message tells the reason; the other cases have NotExist or Exist.
        ErrorCode code;
    } cases[] = {
        {"a missing source", dir.Sub("missing"), dir.Sub("to"),
         "open " + dir.Sub("missing") + ": no such file or directory", ErrorCode::NotExist},
        {"a source that is a file", file, dir.Sub("to"), "open " + file + ": not a directory", ErrorCode::None},
        {"a target that exists", dir.Sub("from"), dir.Sub("taken"), "mkdir " + dir.Sub("taken") + ": file exists",
         ErrorCode::Exist},
        {"a target whose parent is missing", dir.Sub("from"), dir.Sub("none/to"),
         "mkdir " + dir.Sub("none/to") + ": no such file or directory", ErrorCode::NotExist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copied = platform::CopyTreeAsLinks(c.from, c.to);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().Message(), c.message);
        EXPECT_EQ(copied.error().Code(), c.code);
        // Checked after each case, because all cases share one TempDir and something left by an
        // earlier one would mislead the next. The missing parent "none" must not be made on the
        // way either.
        EXPECT_FALSE(fs::exists(dir.Sub("to")));
        EXPECT_FALSE(fs::exists(dir.Sub("none")));
    }
    EXPECT_THAT(namesIn(dir.Sub("taken")), UnorderedElementsAre("mine.txt"));
    EXPECT_EQ(TempDir::Read(dir.Sub("taken/mine.txt")), "mine");
}

TEST(FolderHandleTest, OpensAndMakesChildFolders) {
    TempDir dir;
    dir.Write("root/file", "a file");

    // The trailing slash is dropped from Path(), which keeps child paths at a single separator, as
    // in "root/made".
    auto root = platform::Folder::Open(dir.Sub("root") + "/");
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(root->Path(), dir.Sub("root"));

    auto made = root->OpenOrMakeChild("made", 0750);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->Path(), dir.Sub("root/made"));
    EXPECT_TRUE(fs::is_directory(dir.Sub("root/made")));
    auto deeper = made->OpenOrMakeChild("deeper", 0777);
    ASSERT_TRUE(deeper);
    EXPECT_TRUE(fs::is_directory(dir.Sub("root/made/deeper")));
    // An existing folder opens as it is.
    auto again = root->OpenOrMakeChild("made", 0700);
    ASSERT_TRUE(again);
    // Finding "deeper" still inside shows that the second call opened the folder and did not make
    // it anew.
    EXPECT_THAT(namesIn(dir.Sub("root/made")), UnorderedElementsAre("deeper"));

    // A file in the way is reported under "mkdir" but with "not a directory" as the reason, and it
    // keeps its content.
    auto refused = root->OpenOrMakeChild("file", 0755);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "mkdir " + dir.Sub("root/file") + ": not a directory");
    EXPECT_EQ(TempDir::Read(dir.Sub("root/file")), "a file");

    struct Case {
        std::string path, message;
        bool notExist;
    } opens[] = {
        {dir.Sub("root/file"), "open " + dir.Sub("root/file") + ": not a directory", false},
        {dir.Sub("missing"), "open " + dir.Sub("missing") + ": no such file or directory", true},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.path);
        auto opened = platform::Folder::Open(c.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().Message(), c.message);
        // IsNotExist has to tell a missing path from one that exists with the wrong kind.
        EXPECT_EQ(IsNotExist(opened.error()), c.notExist);
    }
}

TEST(FolderHandleTest, NamesMustBeSinglePathElements) {
    TempDir dir;
    dir.Write("root/sub/file", "f");
    dir.Write("file", "outside");
    auto root = platform::Folder::Open(dir.Sub("root"));
    ASSERT_TRUE(root);
    const std::string base = dir.Sub("root") + "/";
    for (const char* name : {"", ".", "..", "sub/file", "../file", "/abs"}) {
        SCOPED_TRACE(name);
        // Plain joining, with no tidying of the path: "" gives "root/" and "/abs" gives
        // "root//abs". The messages are expected to show the name just as it was passed.
        const std::string child = base + name;
        struct Call {
            std::string message;
            Result<void> result;
        };
        // Drops the value of a successful result and keeps the error, so that calls with different
        // result types fit into one array.
        auto voidOf = [](auto r) -> Result<void> {
            if (!r) return Fail(r.error());
            return {};
        };
        // All the calls run while this array is being filled, before the first check. The renames
        // and moves try the bad name on each side in turn; "sub" exists, so a missing source
        // cannot be what refuses the second form.
        const Call calls[] = {
            {"mkdir " + child, voidOf(root->OpenOrMakeChild(name, 0755))},
            {"remove " + child, root->RemoveChild(name)},
            {"chmod " + child, root->SetChildPermissions(name, 0600)},
            {"lstat " + child, voidOf(root->ChildInfo(name))},
            {"rename " + child + " " + base + "x", root->RenameChild(name, "x")},
            {"rename " + base + "sub " + child, root->RenameChild("sub", name)},
            {"rename " + child + " " + base + "x", root->MoveChild(name, *root, "x")},
            {"rename " + base + "sub " + child, root->MoveChild("sub", *root, name)},
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.message);
            ASSERT_FALSE(call.result);
            EXPECT_EQ(call.result.error().Message(), call.message + ": invalid argument");
            EXPECT_EQ(call.result.error().Code(), ErrorCode::InvalidArgument);
        }
    }
    // Nothing moved, nothing was removed, nothing was made.
    EXPECT_EQ(TempDir::Read(dir.Sub("root/sub/file")), "f");
    // "../file" from the list above names this very file, so a removal or rename that let the name
    // through would show here.
    EXPECT_EQ(TempDir::Read(dir.Sub("file")), "outside");
    EXPECT_THAT(namesIn(dir.Sub("root")), UnorderedElementsAre("sub"));
}

// A child moves into another folder under a new name, replacing a file there; what is missing
// fails with the system's words and both paths.
TEST(FolderHandleTest, ChildrenMoveIntoAnotherFolder) {
    TempDir dir;
    dir.Write("from/a.txt", "a");
    dir.Write("from/b.txt", "b");
    dir.Write("to/deep/b.txt", "old b");
    auto from = platform::Folder::Open(dir.Sub("from"));
    auto to = platform::Folder::Open(dir.Sub("to/deep"));
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(from->MoveChild("a.txt", *to, "renamed.txt"));
    ASSERT_TRUE(from->MoveChild("b.txt", *to, "b.txt"));
    EXPECT_EQ(TempDir::Read(dir.Sub("to/deep/renamed.txt")), "a");
    EXPECT_EQ(TempDir::Read(dir.Sub("to/deep/b.txt")), "b");
    EXPECT_THAT(namesIn(dir.Sub("from")), ::testing::IsEmpty());
    // The first move has already taken a.txt away, which makes it the missing source here.
    auto missing = from->MoveChild("a.txt", *to, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "rename " + dir.Sub("from/a.txt") + " " + dir.Sub("to/deep/x") + ": no such file or directory");
    EXPECT_TRUE(IsNotExist(missing.error()));
    // A file never takes a folder's place: the move fails and both stay as they were (the
    // extraction relies on it to fall back to writing the entry).
    dir.Write("from/c.txt", "c");
    dir.Write("to/deep/sub/kept.txt", "kept");
    EXPECT_FALSE(from->MoveChild("c.txt", *to, "sub"));
    EXPECT_EQ(TempDir::Read(dir.Sub("from/c.txt")), "c");
    EXPECT_EQ(TempDir::Read(dir.Sub("to/deep/sub/kept.txt")), "kept");
    // An empty folder is tried separately: replacing it would lose no content, so the refusal must
    // rest on its being a folder. c.txt is still there to be moved because the previous attempt
    // failed.
    fs::create_directory(dir.Sub("to/deep/empty"));
    EXPECT_FALSE(from->MoveChild("c.txt", *to, "empty"));
    EXPECT_TRUE(fs::is_directory(dir.Sub("to/deep/empty")));
    EXPECT_EQ(TempDir::Read(dir.Sub("from/c.txt")), "c");
}

TEST(FolderHandleTest, TempFilesReplaceTargets) {
    TempDir dir;
    dir.Write("root/old.txt", "old");
    fs::create_directory(dir.Sub("root/sub"));

    auto root = platform::Folder::Open(dir.Sub("root"));
    ASSERT_TRUE(root);
    auto temp = root->CreateTemp(".t-", 0644);
    ASSERT_TRUE(temp) << temp.error().Message();
    EXPECT_THAT(temp->name, StartsWith(".t-"));
    EXPECT_EQ(temp->file.Path(), dir.Sub("root/") + temp->name);
    ASSERT_TRUE(temp->file.WriteAll("new data"));
    // Closed before the rename below, since Windows can refuse to rename a file that is still
    // open.
    ASSERT_TRUE(temp->file.Close());
    // The first temporary file still exists under the same prefix, so the second must get another
    // name.
    auto other = root->CreateTemp(".t-", 0644);
    ASSERT_TRUE(other);
    EXPECT_NE(other->name, temp->name);
    ASSERT_TRUE(other->file.Close());

    // A new name, then over an existing file.
    ASSERT_TRUE(root->RenameChild(temp->name, "final"));
    EXPECT_EQ(TempDir::Read(dir.Sub("root/final")), "new data");
    ASSERT_TRUE(root->RenameChild(other->name, "old.txt"));
    // Nothing was written to the second temporary file, so an empty old.txt proves that "old" was
    // replaced as a whole.
    EXPECT_EQ(TempDir::Read(dir.Sub("root/old.txt")), "");
    auto missing = root->RenameChild("gone", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "rename " + dir.Sub("root/gone") + " " + dir.Sub("root/x") + ": no such file or directory");
    EXPECT_TRUE(IsNotExist(missing.error()));

    auto info = root->ChildInfo("final");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, platform::FileKind::File);
    // "new data" is 8 bytes long.
    EXPECT_EQ(info->size, 8u);
    ASSERT_TRUE(root->SetChildPermissions("old.txt", 0640));

    ASSERT_TRUE(root->RemoveChild("final"));
    EXPECT_FALSE(fs::exists(dir.Sub("root/final")));
    // RemoveChild takes files only: "sub" is refused although it is empty.
    auto folder = root->RemoveChild("sub");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().Message(), "remove " + dir.Sub("root/sub") + ": is a directory");
    auto gone = root->ChildInfo("missing");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "lstat " + dir.Sub("root/missing") + ": no such file or directory");
    // Both temporary names went with their renames and "final" was removed, so a leftover would
    // show up in this list.
    EXPECT_THAT(namesIn(dir.Sub("root")), UnorderedElementsAre("old.txt", "sub"));

    auto space = root->FreeSpace();
    ASSERT_TRUE(space) << space.error().Message();
    // The amount depends on the machine, so only a value above zero can be expected.
    EXPECT_GT(*space, 0u);
}

}  // namespace
}  // namespace launcher
