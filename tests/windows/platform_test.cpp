// The Windows backends of files and folder handles, on a real disk under Wine: UTF-8 names,
// the errors callers test for, renames over open files, and the folder handle's refusals.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/path.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing::TempDir;

// The file name mixes accented Latin letters with Japanese ones, so no single legacy code page is
// likely to hold it whole. The name goes out through WriteFile and comes back by three routes:
// ReadFile, the standard library's own lookup, and ListFolder.
TEST(WindowsFiles, WritesAndReadsUtf8Names) {
    TempDir dir;
    const std::string name = path::Join({dir.Path(), "Spiel \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt"});
    ASSERT_TRUE(WriteFile(name, "hello", 0644).has_value());
    auto read = ReadFile(name, 100);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(*read, "hello");
    // The name reached the disk as UTF-16 of the same text, not as bytes of another code page.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()))));
    // ListFolder gives bare names, without the folder. The single entry must equal the last part
    // of the path byte for byte, so the way back from UTF-16 is tested too.
    auto names = ListFolder(dir.Path());
    ASSERT_TRUE(names.has_value());
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(names->front(), path::Base(name));
}

TEST(WindowsFiles, MissingAndExistingFilesCarryTheirCodes) {
    TempDir dir;
    auto missing = Stat(dir.Sub("nothing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_EQ(missing.error().Message(), "stat " + dir.Sub("nothing") + ": no such file or directory");

    ASSERT_TRUE(WriteFile(dir.Sub("a"), "x", 0644).has_value());
    // CreateNew has to fail on a name that is taken instead of opening the file that is there.
    auto again = File::Open(dir.Sub("a"), OpenMode::CreateNew(0644));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(IsExist(again.error()));

    // Here "a" is a file used as a folder. The expected text differs from that of a missing name,
    // so a caller can tell the two cases apart.
    auto below = Stat(dir.Sub("a/b"));
    ASSERT_FALSE(below.has_value());
    EXPECT_EQ(below.error().Message(), "stat " + dir.Sub("a/b") + ": not a directory");
}

TEST(WindowsFiles, AppendsAndTruncates) {
    TempDir dir;
    const std::string file = dir.Sub("log");
    // The first round finds no file and has to create it; the second opens it anew and has to
    // continue after the four bytes already there.
    for (const char* line : {"one\n", "two\n"}) {
        auto f = File::Open(file, OpenMode::Append(0644));
        ASSERT_TRUE(f.has_value()) << f.error().Message();
        ASSERT_TRUE(f->WriteAll(line).has_value());
        ASSERT_TRUE(f->Close().has_value());
    }
    EXPECT_EQ(*ReadFile(file, 100), "one\ntwo\n");
    // One byte replaces eight. Without truncation the text would read "3ne" and so on, and the
    // size below would stay at 8 instead of 1.
    ASSERT_TRUE(WriteFile(file, "3", 0644).has_value());
    EXPECT_EQ(*ReadFile(file, 100), "3");
    auto info = Stat(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, FileKind::File);
    EXPECT_EQ(info->size, 1u);
}

// Windows keeps a file that someone has open from being replaced, which is the rule the
// updater's swap and the staged install live with; once it is closed the rename goes through.
TEST(WindowsFiles, RenamesOverAFileOnceNobodyHoldsIt) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Sub("old"), "old", 0644).has_value());
    ASSERT_TRUE(WriteFile(dir.Sub("new"), "new", 0644).has_value());
    auto reader = File::Open(dir.Sub("old"), OpenMode::Read());
    ASSERT_TRUE(reader.has_value());
    auto refused = Rename(dir.Sub("new"), dir.Sub("old"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrorCode::Permission)) << refused.error().Message();
    // The refused rename must leave the target's text alone. This read also opens the file a
    // second time while `reader` still holds it, so an open for reading must not shut out other
    // readers.
    EXPECT_EQ(*ReadFile(dir.Sub("old"), 100), "old");
    ASSERT_TRUE(reader->Close().has_value());
    auto renamed = Rename(dir.Sub("new"), dir.Sub("old"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
    EXPECT_EQ(*ReadFile(dir.Sub("old"), 100), "new");
}

TEST(WindowsFiles, MakesRemovesAndCopiesTrees) {
    TempDir dir;
    ASSERT_TRUE(MakeDirs(dir.Sub("t/a/b"), 0755).has_value());
    ASSERT_TRUE(WriteFile(dir.Sub("t/a/b/f"), "data", 0644).has_value());
    ASSERT_TRUE(WriteFile(dir.Sub("t/g"), "gg", 0644).has_value());
    // MakeDirs fails when the last part of the path is a file, even though something of that name
    // exists.
    auto made = MakeDirs(dir.Sub("t/g"), 0755);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), "mkdir " + dir.Sub("t/g") + ": not a directory");

    auto copied = CopyTreeAsLinks(dir.Sub("t"), dir.Sub("copy"));
    ASSERT_TRUE(copied.has_value()) << copied.error().Message();
    EXPECT_EQ(*ReadFile(dir.Sub("copy/a/b/f"), 100), "data");
    // Equal inodes show that the copy is a second link to the same file and not a new file with
    // the same text.
    EXPECT_EQ(Stat(dir.Sub("copy/g"))->inode, Stat(dir.Sub("t/g"))->inode);
    // A missing source must be reported before the target is made, or an empty "copy2" would be
    // left behind.
    auto missing = CopyTreeAsLinks(dir.Sub("none"), dir.Sub("copy2"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("copy2")));

    auto removeFolder = RemoveFile(dir.Sub("t/a"));
    ASSERT_FALSE(removeFolder.has_value());
    EXPECT_EQ(removeFolder.error().Message(), "remove " + dir.Sub("t/a") + ": is a directory");
    ASSERT_TRUE(RemoveTree(dir.Sub("t")).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("t")));
    // Removing a tree that is already gone counts as success, so a removal can be repeated.
    EXPECT_TRUE(RemoveTree(dir.Sub("t")).has_value());
    // The source tree is gone, but its files had a second link in the copy, and the data lives as
    // long as one link does.
    EXPECT_EQ(*ReadFile(dir.Sub("copy/g"), 100), "gg");
}

TEST(WindowsFolders, MakesChildrenAndRefusesNamesThatLeadElsewhere) {
    TempDir dir;
    auto root = Folder::Open(dir.Path());
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    // These names mean the parent, the folder itself, nothing, a deeper path with either
    // separator, and a name with a drive prefix. Each must be refused as an invalid argument, not
    // tried on disk.
    for (const char* name : {"..", ".", "", "a/b", "a\\b", "C:x"}) {
        auto child = root->OpenOrMakeChild(name, 0755);
        ASSERT_FALSE(child.has_value()) << name;
        EXPECT_TRUE(Is(child.error(), ErrorCode::InvalidArgument)) << name;
    }
    auto sub = root->OpenOrMakeChild("sub", 0755);
    ASSERT_TRUE(sub.has_value()) << sub.error().Message();
    auto temp = sub->CreateTemp(".part-", 0644);
    ASSERT_TRUE(temp.has_value()) << temp.error().Message();
    ASSERT_TRUE(temp->file.WriteAll("body").has_value());
    // The handle is closed before the rename, so that RenameChild works on a file this test no
    // longer holds open.
    ASSERT_TRUE(temp->file.Close().has_value());
    ASSERT_TRUE(sub->RenameChild(temp->name, "final").has_value());
    EXPECT_EQ(*ReadFile(dir.Sub("sub/final"), 100), "body");
    auto info = sub->ChildInfo("final");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, FileKind::File);

    ASSERT_TRUE(WriteFile(dir.Sub("plain"), "x", 0644).has_value());
    auto notFolder = root->OpenOrMakeChild("plain", 0755);
    ASSERT_FALSE(notFolder.has_value());
    // The message carries the full path although the call got only the child's name, so the folder
    // handle has to know where it stands.
    EXPECT_EQ(notFolder.error().Message(), "mkdir " + dir.Sub("plain") + ": not a directory");
    ASSERT_TRUE(sub->RemoveChild("final").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("sub/final")));
    EXPECT_GT(*root->FreeSpace(), 0u);
}

TEST(WindowsSystem, PathsUseForwardSlashes) {
    auto exe = ExecutablePath();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->find('\\'), std::string::npos) << *exe;
    EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
    EXPECT_TRUE(IsAbsolutePath(*exe));
    EXPECT_TRUE(IsAbsolutePath("C:\\x"));
    EXPECT_TRUE(IsAbsolutePath("//server/share"));
    // "/x" still depends on the current drive and "C:x" on that drive's current folder, so neither
    // counts as absolute.
    EXPECT_FALSE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("C:x"));
    EXPECT_EQ(PathFromSystem("C:\\Users\\me\\AppData"), "C:/Users/me/AppData");
    auto cwd = WorkingFolder();
    ASSERT_TRUE(cwd.has_value());
    EXPECT_EQ(cwd->find('\\'), std::string::npos);
}

// Text from the environment (APPDATA above all, which holds the user's name) reaches the
// launcher as UTF-8 whatever the system's code page: the C runtime's getenv would give the
// characters outside that code page as "?".
TEST(WindowsSystem, EnvironmentTextArrivesAsUtf8) {
    const wchar_t* name = L"LAUNCHER_TEST_TEXT";
    struct Row {
        const wchar_t* value;  // null: not set
        std::optional<std::string> expected;
    } rows[] = {
        {L"C:\\Users\\Zo\u00eb \u65e5\u672c\\AppData\\Roaming",
         std::string("C:\\Users\\Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\\AppData\\Roaming")},
        {L"plain", std::string("plain")},
        {nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        // A null value removes the variable, so the last row also checks that the "plain" of the
        // row before is no longer seen. The change is made in the process environment block, which
        // the wide Windows call writes directly.
        SetEnvironmentVariableW(name, row.value);
        EXPECT_EQ(EnvironmentVariable("LAUNCHER_TEST_TEXT"), row.expected);
    }
}

}  // namespace
}  // namespace launcher::platform
