// Files and folders by path, the same on Linux and on Windows: reading and writing every byte,
// the open modes, the write fault, the errors callers test for, and the tree operations. What
// only one system has (permission bits, symbolic links, an ordinary user's refusals; files
// held open on Windows) is in file_posix_test.cpp and platform_windows_test.cpp.
#include "platform/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/path.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using ::testing::UnorderedElementsAre;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(RemoveTreeTest, RemovesFoldersFilesAndMissingPaths) {
    struct Case {
        const char* what;
        // Builds the case under the folder and returns the path to remove.
        std::function<std::string(const TempDir&)> setUp;
    } cases[] = {
        {"nested folders, files and an empty folder",
         [](const TempDir& dir) {
             dir.Write("tree/a/b/c.txt", "c");
             dir.Write("tree/d.txt", "d");
             fs::create_directories(dir.Sub("tree/e/f"));
             return dir.Sub("tree");
         }},
        {"a single file", [](const TempDir& dir) { return dir.Write("tree", "file"); }},
        {"a missing path", [](const TempDir& dir) { return dir.Sub("tree"); }},
        {"a missing path under a missing folder", [](const TempDir& dir) { return dir.Sub("none/tree"); }},
    };
    // The cases share the name "tree", once as a folder, once as a file and once as nothing, so
    // each starts in a fresh temporary folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.Write("outside/keep.txt", "keep");
        const std::string target = c.setUp(dir);

        auto removed = platform::RemoveTree(target);
        ASSERT_TRUE(removed) << removed.error().Message();
        // Asks about the path itself without following a link, so anything left under that name
        // counts.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(TempDir::Read(dir.Sub("outside/keep.txt")), "keep");
        // Runs after every case, so the path is certainly missing by now. RemoveTree promises that
        // nothing is there afterwards, and callers may repeat it without testing for the path
        // first.
        auto again = platform::RemoveTree(target);
        EXPECT_TRUE(again) << "removing what is gone is no failure";
    }
}

TEST(MakeDirsTest, MakesMissingFoldersAndRefusesFiles) {
    struct Case {
        const char* what;
        std::string path;        // under the temporary folder
        // Names the part of the path that is in the way, not the whole path: for "file/x/y" the
        // error has to name "file", the ancestor that is no folder.
        std::string failsAt;     // empty when it succeeds
    } cases[] = {
        {"three missing levels", "a/b/c", ""},
        {"a trailing separator", "t/u/", ""},
        {"an existing folder", "existing", ""},
        {"a file in its place", "file", "file"},
        {"a file as an ancestor", "file/x/y", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directory(dir.Sub("existing"));
        dir.Write("file", "content");

        // Only success and the error are checked here; the bits that 0750 gives are a matter for
        // Linux alone.
        auto made = platform::MakeDirs(dir.Sub(c.path), 0750);
        if (c.failsAt.empty()) {
            ASSERT_TRUE(made) << made.error().Message();
            // For "t/u/" this shows that the trailing separator neither stops the last folder from
            // being made nor counts as one more, empty, name.
            EXPECT_TRUE(fs::is_directory(dir.Sub(c.path)));
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().Message(), "mkdir " + dir.Sub(c.failsAt) + ": not a directory");
            // The file in the way must survive the refusal with its content, not be replaced by a
            // folder.
            EXPECT_EQ(TempDir::Read(dir.Sub("file")), "content");
        }
    }
}

TEST(FileTest, WritesAndReadsBackEveryByte) {
    TempDir dir;
    const std::string path = dir.Sub("data.bin");
    // More than one pipe or page buffer, with every byte value, so a lost or repeated chunk shows.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // Multiplying by 7 runs through all 256 values, and i / 251 shifts the pattern so that it does
    // not repeat with the block size. Byte 0 is 0, byte 256 is (1792 + 1) & 0xff = 1 and byte 4096
    // is 16, so a swapped or doubled page does not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);

    auto out = platform::File::Open(path, platform::OpenMode::CreateTruncate(0640));
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->WriteAll(content));
    // Sync works on the open handle, so it comes before Close.
    ASSERT_TRUE(out->Sync());
    ASSERT_TRUE(out->Close());
    EXPECT_FALSE(out->IsOpen());
    EXPECT_TRUE(out->Close()) << "a second close does nothing";

    auto in = platform::File::Open(path, platform::OpenMode::Read());
    ASSERT_TRUE(in);
    std::string back;
    // 10000 does not divide the content's 3145745 bytes: if each read fills the buffer, 314 full
    // reads are followed by one of 5745 bytes. A short last read is therefore part of the test.
    char buffer[10000];
    for (;;) {
        auto n = in->Read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << n.error().Message();
        // A successful read of zero bytes means the end of the file; a failure comes back as an
        // error and is caught above.
        if (*n == 0) break;
        // Only the *n bytes just read are valid; the rest of the buffer still holds bytes from an
        // earlier read.
        back.append(buffer, *n);
    }
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of binary data on a failure.
    EXPECT_TRUE(back == content);

    // The limit is inclusive: a file of exactly that many bytes is read. One byte less, as below,
    // gives an error and not a shortened text.
    auto whole = platform::ReadFile(path, content.size());
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == content);
    auto tooBig = platform::ReadFile(path, content.size() - 1);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().Message(),
              "read " + path + ": file is larger than " + std::to_string(content.size() - 1) + " bytes");

    // A moved-from file no longer owns the handle; the one it moved to still reads.
    auto again = platform::File::Open(path, platform::OpenMode::Read());
    ASSERT_TRUE(again);
    platform::File moved = std::move(*again);
    // Looking at the moved-from object is intended: File defines that state as not open, so only
    // one of the two objects owns the handle.
    EXPECT_FALSE(again->IsOpen());
    auto n = moved.Read(buffer, 4);
    ASSERT_TRUE(n);
    // The first read after the move starts at the beginning of the file: bytes 0, 7, 14 and 21 by
    // the formula above.
    EXPECT_EQ(std::string(buffer, *n), content.substr(0, 4));
}

TEST(FileTest, WritesAndReadsUtf8Names) {
    TempDir dir;
    // The name mixes plain letters with two-byte and three-byte UTF-8 sequences, written as
    // escapes so that the encoding of the source does not matter. An escape takes in every hex
    // digit after it, so the character following one must not be a digit or a letter from a to f.
    const std::string name = path::Join({dir.Path(), "Spiel \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt"});
    ASSERT_TRUE(platform::WriteFile(name, "hello", 0644));
    auto read = platform::ReadFile(name, 100);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, "hello");
    // The name reached the disk as the same text (UTF-16 of it on Windows), not as bytes of
    // another code page.
    EXPECT_TRUE(fs::exists(fs::path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()))));
    // Listing has to give back the same UTF-8 bytes that were used to make the file, so that a
    // listed name can be opened again.
    auto names = platform::ListFolder(dir.Path());
    ASSERT_TRUE(names);
    EXPECT_THAT(*names, UnorderedElementsAre(path::Base(name)));
}

TEST(FileTest, OpenModesCreateTruncateAppendAndRefuse) {
    TempDir dir;
    const std::string path = dir.Sub("log.txt");
    // The first round finds no file, so Append must create it. The second must keep "one" and
    // write after it.
    for (const char* line : {"one\n", "two\n"}) {
        auto file = platform::File::Open(path, platform::OpenMode::Append(0644));
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->WriteAll(std::string_view(line)));
    }
    EXPECT_EQ(TempDir::Read(path), "one\ntwo\n");

    auto fresh = platform::File::Open(path, platform::OpenMode::CreateNew(0644));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().Message(), "open " + path + ": file exists");
    EXPECT_TRUE(IsExist(fresh.error()));
    // A refused CreateNew must not have cut or changed the file on its way to the error.
    EXPECT_EQ(TempDir::Read(path), "one\ntwo\n");

    // The new text is shorter than the old, 3 bytes against 8. If the file were overwritten
    // without being cut, the tail of the old lines would remain and the size check below would
    // fail.
    ASSERT_TRUE(platform::WriteFile(path, "new", 0600));
    EXPECT_EQ(TempDir::Read(path), "new");
    auto info = platform::Stat(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, platform::FileKind::File);
    EXPECT_EQ(info->size, 3u);

    auto missing = platform::File::Open(dir.Sub("missing.txt"), platform::OpenMode::Read());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("missing.txt") + ": no such file or directory");
    EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(FileTest, TheWriteFaultHookFailsWritesFromItsOffsetUntilItIsCleared) {
    struct Case {
        int err;
        const char* reason;
    } cases[] = {{ENOSPC, "no space left on device"}, {EIO, "input/output error"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir dir;
        const std::string faulty = dir.Sub("faulty.bin");
        const std::string healthy = dir.Sub("healthy.bin");
        // Records what the hook was asked, so the test can check the offsets as well as the
        // outcome.
        std::vector<std::pair<std::string, std::uint64_t>> asked;
        // The disk is full for one file once it holds four bytes.
        platform::SetWriteFaultForTesting([&](const std::string& path, std::uint64_t offset) {
            asked.emplace_back(path, offset);
            return path == faulty && offset >= 4 ? c.err : 0;
        });
        auto a = platform::File::Open(faulty, platform::OpenMode::CreateTruncate(0644));
        auto b = platform::File::Open(healthy, platform::OpenMode::CreateTruncate(0644));
        // Both files are open at once, which shows that the hook tells them apart by path and that
        // each has its own offset.
        ASSERT_TRUE(a && b);
        // Starts at offset 0, below the limit of 4, so it passes. It leaves the file at offset 4,
        // where the next write is refused.
        EXPECT_TRUE(a->WriteAll("abcd"));
        // The result is kept and checked only once the hook is cleared.
        auto full = a->WriteAll("ef");
        EXPECT_TRUE(b->WriteAll("123456"));
        EXPECT_TRUE(b->WriteAll("78"));
        // The hook refers to variables of this round, so it must not stay set once they are gone.
        platform::SetWriteFaultForTesting(nullptr);

        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().Message(), "write " + faulty + ": " + c.reason);
        // One question per WriteAll, with the offset where that write begins: 0 and 4 for the
        // faulty file, 0 and 6 for the healthy one. The refused write is asked about too.
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint64_t>>{
                             {faulty, 0}, {faulty, 4}, {healthy, 0}, {healthy, 6}}));
        // Once cleared, the same write goes through.
        EXPECT_TRUE(a->WriteAll("ef"));
        ASSERT_TRUE(a->Close() && b->Close());
        // The refused "ef" left nothing behind and did not move the offset; otherwise the repeated
        // write would give a doubled text or a gap.
        EXPECT_EQ(TempDir::Read(faulty), "abcdef");
        EXPECT_EQ(TempDir::Read(healthy), "12345678");
        // Still four: the write after clearing went through without asking the old hook.
        EXPECT_EQ(asked.size(), 4u);
    }
}

TEST(FileInfoTest, StatSeesFilesAndFoldersAndNamesWhatIsMissing) {
    TempDir dir;
    const std::string file = dir.Write("file.txt", "12345");
    fs::create_directory(dir.Sub("folder"));

    struct Case {
        const char* name;
        platform::FileKind kind;
    } cases[] = {
        {"file.txt", platform::FileKind::File},
        {"folder", platform::FileKind::Folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto followed = platform::Stat(dir.Sub(c.name));
        // With no link involved, Lstat must agree with Stat.
        auto own = platform::Lstat(dir.Sub(c.name));
        ASSERT_TRUE(followed);
        ASSERT_TRUE(own);
        EXPECT_EQ(followed->kind, c.kind);
        EXPECT_EQ(own->kind, c.kind);
    }

    auto info = platform::Stat(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 5u);
    auto other = platform::Stat(dir.Sub("folder"));
    ASSERT_TRUE(other);
    EXPECT_NE(other->inode, info->inode);

    // Both calls run while the list is built; the loop then checks each result. The error begins
    // with the name of the call that failed, so the two messages differ only in "stat" and
    // "lstat".
    for (const auto& [name, result] :
         {std::pair{"stat", platform::Stat(dir.Sub("missing"))}, std::pair{"lstat", platform::Lstat(dir.Sub("missing"))}}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), std::string(name) + " " + dir.Sub("missing") + ": no such file or directory");
        EXPECT_TRUE(IsNotExist(result.error()));
    }
    auto underFile = platform::Stat(file + "/x");
    ASSERT_FALSE(underFile);
    // A path that goes through a file gives another error than a missing name, although nothing
    // exists at either.
    EXPECT_EQ(underFile.error().Message(), "stat " + file + "/x: not a directory");
}

TEST(FolderTest, ListRenameAndRemove) {
    TempDir dir;
    dir.Write("f/a.txt", "a");
    dir.Write("f/.hidden", "h");
    fs::create_directory(dir.Sub("f/sub"));

    auto names = platform::ListFolder(dir.Sub("f"));
    ASSERT_TRUE(names);
    // Names starting with a dot are listed like the others, while the entries "." and ".." are
    // left out. The order is not promised, so the comparison ignores it.
    EXPECT_THAT(*names, UnorderedElementsAre("a.txt", ".hidden", "sub"));
    // Its words differ between the systems (file_posix_test.cpp has Linux's).
    auto notFolder = platform::ListFolder(dir.Sub("f/a.txt"));
    ASSERT_FALSE(notFolder);

    ASSERT_TRUE(platform::Rename(dir.Sub("f/a.txt"), dir.Sub("f/sub/b.txt")));
    EXPECT_EQ(TempDir::Read(dir.Sub("f/sub/b.txt")), "a");
    // The source was moved away just above, so this rename has nothing to move. The error names
    // both paths, source first.
    auto renamed = platform::Rename(dir.Sub("f/a.txt"), dir.Sub("f/c.txt"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().Message(),
              "rename " + dir.Sub("f/a.txt") + " " + dir.Sub("f/c.txt") + ": no such file or directory");

    // Only success is checked, since the resulting bits are not the same on both systems.
    ASSERT_TRUE(platform::SetPermissions(dir.Sub("f/sub/b.txt"), 0751));
    auto chmodMissing = platform::SetPermissions(dir.Sub("missing"), 0644);
    ASSERT_FALSE(chmodMissing);
    EXPECT_EQ(chmodMissing.error().Message(), "chmod " + dir.Sub("missing") + ": no such file or directory");

    // A folder: RemoveFile refuses it, Remove takes it once it is empty.
    fs::create_directory(dir.Sub("empty"));
    auto refused = platform::RemoveFile(dir.Sub("empty"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "remove " + dir.Sub("empty") + ": is a directory");
    ASSERT_TRUE(platform::Remove(dir.Sub("empty")));
    EXPECT_FALSE(fs::exists(dir.Sub("empty")));
    // "f" still holds .hidden and sub/b.txt. Remove takes a single entry and never empties a
    // folder first; that is left to RemoveTree.
    auto notEmpty = platform::Remove(dir.Sub("f"));
    ASSERT_FALSE(notEmpty);
    EXPECT_EQ(notEmpty.error().Message(), "remove " + dir.Sub("f") + ": directory not empty");
    ASSERT_TRUE(platform::Remove(dir.Sub("f/.hidden")));
    EXPECT_FALSE(fs::exists(dir.Sub("f/.hidden")));
    // Removing a missing path is an error here, unlike with RemoveTree; a caller who does not mind
    // tests it with IsNotExist.
    auto gone = platform::Remove(dir.Sub("f/.hidden"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST(FolderTest, FreeSpaceAndTheWorkingFolder) {
    TempDir dir;
    auto space = platform::FreeSpace(dir.Path());
    ASSERT_TRUE(space) << space.error().Message();
    // The amount depends on the disk and changes while the tests run, so only its being above zero
    // can be checked.
    EXPECT_GT(*space, 0u);
    auto missing = platform::FreeSpace(dir.Sub("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "statfs " + dir.Sub("missing") + ": no such file or directory");

    // The launcher's own form of a path: forward slashes on both systems.
    auto cwd = platform::WorkingFolder();
    ASSERT_TRUE(cwd);
    // generic_string writes the path with forward slashes, the form that WorkingFolder is expected
    // to return.
    EXPECT_EQ(*cwd, fs::current_path().generic_string());
}

}  // namespace
}  // namespace launcher
