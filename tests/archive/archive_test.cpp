#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "support/ordinary_user.h"
#include "fixtures/zip_builder.h"

namespace launcher::archive {
namespace {

using testing::AsOrdinaryUser;
using testing::RecordingContext;
using testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;
using ::testing::ElementsAre;

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

struct FileState {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;  // the 07777 bits
};

FileState stateOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, st.st_mode & S_IFMT, st.st_mode & 07777};
}

// A deterministic body that compresses well but is not trivial.
std::string patternData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>("launcher"[i % 8] + (i / 4096) % 7);
    return data;
}

class ArchiveTest : public ::testing::Test {
protected:
    std::string Archive() const { return m_dir.Sub("app.zip"); }
    std::string Dest() const { return m_dir.Sub("dest"); }
    std::string InDest(const std::string& name) const { return Dest() + "/" + name; }

    Result<void> Extract(const std::vector<ZipEntry>& entries) {
        WriteZip(Archive(), entries);
        return ExtractArchive(m_ctx, Archive(), Dest());
    }

    TempDir m_dir;
    RecordingContext m_ctx;
};

TEST_F(ArchiveTest, ExtractsEntriesWithTheirDataAndMakesMissingFolders) {
    const std::string big = patternData(300 * 1024);
    ZipEntry stored = ZipEntry::File("readme.txt", "hello\n");
    stored.stored = true;
    ASSERT_TRUE(Extract({ZipEntry::File("bin/", ""), ZipEntry::File("bin/tool.exe", big), stored,
                         // No entries for its folders: they are made on the way.
                         ZipEntry::File("data/deep/level/file.bin", "deep"), ZipEntry::File("empty.txt", "")}));

    EXPECT_EQ(TempDir::Read(InDest("bin/tool.exe")), big);
    EXPECT_EQ(TempDir::Read(InDest("readme.txt")), "hello\n");
    EXPECT_EQ(TempDir::Read(InDest("data/deep/level/file.bin")), "deep");
    EXPECT_TRUE(stateOf(InDest("empty.txt")).exists);
    EXPECT_EQ(std::filesystem::file_size(InDest("empty.txt")), 0u);
    EXPECT_EQ(stateOf(InDest("data/deep")).type, S_IFDIR);
    EXPECT_TRUE(m_ctx.Logs().empty());
}

TEST_F(ArchiveTest, NamesThatLeaveTheDestinationStopTheExtraction) {
    const std::string parent = m_dir.Path();
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"../outside.txt", parent + "/outside.txt"},
        {"a/../../outside.txt", parent + "/outside.txt"},
        {"../", parent},
        {"./", Dest()},
        {"a/..", Dest()},
        {"..\\outside.txt", parent + "/outside.txt"},
        {"a\\..\\..\\outside.txt", parent + "/outside.txt"},
        {"sub/../../dest-sibling/x", parent + "/dest-sibling/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Dest());
        m_ctx.Clear();

        auto result = Extract({ZipEntry::File("first.txt", "1"), ZipEntry::File(c.name, "evil"),
                               ZipEntry::File("after.txt", "2")});

        ASSERT_FALSE(result);
        const std::string illegal = "illegal file path: " + c.target;
        EXPECT_EQ(result.error().Message(), "failed to extract file: " + illegal);
        ASSERT_NE(result.error().Cause(), nullptr);
        EXPECT_EQ(result.error().Cause()->Message(), illegal);
        EXPECT_EQ(result.error().Cause()->Cause(), nullptr);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(illegal, "failed to extract file: " + illegal));
        // The entry before stays, the one after is never touched, nothing lands outside.
        EXPECT_EQ(TempDir::Read(InDest("first.txt")), "1");
        EXPECT_FALSE(stateOf(InDest("after.txt")).exists);
        EXPECT_FALSE(stateOf(parent + "/outside.txt").exists);
        EXPECT_FALSE(stateOf(parent + "/dest-sibling").exists);
    }
}

TEST_F(ArchiveTest, NamesThatStayInsideLandWhereTheyPoint) {
    ASSERT_TRUE(Extract({ZipEntry::File("/abs/x.txt", "abs"), ZipEntry::File("win\\style\\y.txt", "win"),
                         ZipEntry::File("a/../b.txt", "b"), ZipEntry::File("./c.txt", "c"),
                         ZipEntry::File("d//e.txt", "e")}));
    EXPECT_EQ(TempDir::Read(InDest("abs/x.txt")), "abs");
    EXPECT_EQ(TempDir::Read(InDest("win/style/y.txt")), "win");
    EXPECT_EQ(TempDir::Read(InDest("b.txt")), "b");
    EXPECT_EQ(TempDir::Read(InDest("c.txt")), "c");
    EXPECT_EQ(TempDir::Read(InDest("d/e.txt")), "e");
    EXPECT_FALSE(stateOf("/abs/x.txt").exists);
}

TEST_F(ArchiveTest, PermissionsFollowTheSystemThatMadeTheEntry) {
    const mode_t mask = currentUmask();
    struct Case {
        ZipEntry entry;
        mode_t type;
        mode_t mode;  // before the umask
    } cases[] = {
        // Unix and macOS: the mode in the high half of the attributes, 0777 bits only.
        {ZipEntry::Unix("run.sh", 0100755, "#!/bin/sh\n"), S_IFREG, 0755},
        {ZipEntry::Unix("secret.txt", 0100600, "s"), S_IFREG, 0600},
        {ZipEntry::Unix("setuid", 0104755, "u"), S_IFREG, 0755},
        {ZipEntry::Unix("setgid", 0102711, "g"), S_IFREG, 0711},
        {ZipEntry::Made(19, "mac.txt", 0100640u << 16, "m"), S_IFREG, 0640},
        {ZipEntry::Unix("private/", 040700), S_IFDIR, 0700},
        {ZipEntry::Unix("sticky/", 041777), S_IFDIR, 0777},
        {ZipEntry::Unix("dir-without-slash", 040750), S_IFDIR, 0750},
        // A link entry is an ordinary file holding the link's target text.
        {ZipEntry::Unix("link", 0120777, "run.sh"), S_IFREG, 0777},
        // FAT, NTFS (11) and VFAT (14): 0666, 0777 for folders, no write bits when read-only.
        {ZipEntry::Made(0, "dos.txt", 0x20, "d"), S_IFREG, 0666},
        {ZipEntry::Made(0, "readonly.txt", 0x21, "r"), S_IFREG, 0444},
        {ZipEntry::Made(0, "dosdir", 0x10), S_IFDIR, 0777},
        {ZipEntry::Made(11, "ntfs.txt", 0x01, "n"), S_IFREG, 0444},
        {ZipEntry::Made(14, "vfat.txt", 0x00, "v"), S_IFREG, 0666},
        // Any other system gives no permission bits at all.
        {ZipEntry::Made(10, "other.txt", 0x20, "o"), S_IFREG, 0},
        // A name ending in "/" is a folder whatever the attributes say.
        {ZipEntry::Made(0, "plain/", 0x20), S_IFDIR, 0777},
    };
    std::vector<ZipEntry> entries;
    for (const auto& c : cases) entries.push_back(c.entry);
    ASSERT_TRUE(Extract(entries));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        const FileState state = stateOf(InDest(c.entry.name));
        ASSERT_TRUE(state.exists);
        EXPECT_EQ(state.type, c.type);
        EXPECT_EQ(state.mode, c.mode & ~mask);
        if (c.type == S_IFREG) {
            EXPECT_EQ(TempDir::Read(InDest(c.entry.name)), c.entry.data);
        }
    }
}

TEST_F(ArchiveTest, FoldersItMakesStayUsableForAnOrdinaryUser) {
    // A folder made for a file takes the file's bits, and read-only folders exist in archives
    // from both worlds; none of them may stop the entries inside from being written.
    const std::vector<ZipEntry> entries = {
        ZipEntry::Unix("bin/tool", 0100644, "tool"),
        ZipEntry::Unix("locked/", 040555),
        ZipEntry::Unix("locked/inner.txt", 0100444, "inner"),
        ZipEntry::Made(0, "rofolder/", 0x11),
        ZipEntry::Made(0, "rofolder/x.txt", 0x20, "x"),
        ZipEntry::Made(10, "nobits/y.txt", 0x20, "y"),
    };
    WriteZip(Archive(), entries);
    Result<void> result;
    AsOrdinaryUser([&] { result = ExtractArchive(m_ctx, Archive(), Dest()); });
    ASSERT_TRUE(result) << result.error().Message();

    EXPECT_EQ(TempDir::Read(InDest("bin/tool")), "tool");
    EXPECT_EQ(TempDir::Read(InDest("locked/inner.txt")), "inner");
    EXPECT_EQ(TempDir::Read(InDest("rofolder/x.txt")), "x");
    EXPECT_TRUE(stateOf(InDest("nobits/y.txt")).exists);
    const mode_t mask = currentUmask();
    EXPECT_EQ(stateOf(InDest("bin")).mode, 0755 & ~mask);
    EXPECT_EQ(stateOf(InDest("locked")).mode, 0755 & ~mask);
    EXPECT_EQ(stateOf(InDest("nobits")).mode, 0700 & ~mask);
}

TEST_F(ArchiveTest, AReadOnlyEntryCannotBeOverwrittenByALaterExtraction) {
    WriteZip(Archive(), {ZipEntry::Made(0, "app.exe", 0x21, "v1")});
    ASSERT_TRUE(ExtractArchive(m_ctx, Archive(), Dest()));
    EXPECT_EQ(stateOf(InDest("app.exe")).mode & 0222, 0u);

    Result<void> second;
    AsOrdinaryUser([&] { second = ExtractArchive(m_ctx, Archive(), Dest()); });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "failed to extract file: failed to open file: open " + InDest("app.exe") + ": permission denied");
    EXPECT_TRUE(Is(second.error(), ErrorCode::Permission));
    EXPECT_EQ(TempDir::Read(InDest("app.exe")), "v1");
}

TEST_F(ArchiveTest, ADamagedEntryFailsItsChecksumAndLeavesThePartialFile) {
    const std::string body = patternData(100 * 1024);
    ZipEntry damaged = ZipEntry::File("damaged.bin", body);
    damaged.stored = true;
    WriteZip(Archive(), {ZipEntry::File("before.txt", "ok"), damaged, ZipEntry::File("after.txt", "later")});

    // Change one byte near the end of the stored data; sizes and headers stay valid.
    std::string bytes = TempDir::Read(Archive());
    const size_t at = bytes.find(body);
    ASSERT_NE(at, std::string::npos);
    bytes[at + body.size() - 10] ^= 0x55;
    std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << bytes;

    auto result = ExtractArchive(m_ctx, Archive(), Dest());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to extract file: failed to write file: CRC error");
    ASSERT_NE(result.error().Cause(), nullptr);
    EXPECT_EQ(result.error().Cause()->Message(), "failed to write file: CRC error");
    ASSERT_NE(result.error().Cause()->Cause(), nullptr);
    EXPECT_EQ(result.error().Cause()->Cause()->Message(), "CRC error");
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error),
                ElementsAre("failed to write file: CRC error", "failed to extract file: failed to write file: CRC error"));

    EXPECT_EQ(TempDir::Read(InDest("before.txt")), "ok");
    EXPECT_GE(std::filesystem::file_size(InDest("damaged.bin")), 32u * 1024);
    EXPECT_FALSE(stateOf(InDest("after.txt")).exists);
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeOpenedCreatesNothing) {
    WriteZip(m_dir.Sub("whole.zip"), {ZipEntry::File("a.txt", patternData(64 * 1024)), ZipEntry::File("b.txt", "b")});
    const std::string whole = TempDir::Read(m_dir.Sub("whole.zip"));
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file at all
        std::string message;
        bool notExist;
    } cases[] = {
        {"text file", std::string("this is not a zip archive\n"), "failed to open archive: Not a zip archive", false},
        {"empty file", std::string(), "failed to open archive: Not a zip archive", false},
        {"truncated", whole.substr(0, whole.size() / 2), "failed to open archive: Not a zip archive", false},
        {"truncated end record", whole.substr(0, whole.size() - 5), "failed to open archive: Not a zip archive", false},
        {"missing", std::nullopt, "failed to open archive: open " + Archive() + ": no such file or directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Archive());
        m_ctx.Clear();
        if (c.content) std::ofstream(Archive(), std::ios::binary) << *c.content;

        auto result = ExtractArchive(m_ctx, Archive(), Dest());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.message);
        EXPECT_EQ(IsNotExist(result.error()), c.notExist);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(c.message));
        EXPECT_FALSE(stateOf(Dest()).exists);
    }
}

TEST_F(ArchiveTest, AnArchiveWithoutEntriesMakesOnlyTheDestination) {
    // The end-of-central-directory record alone: no entries at all.
    std::string empty("PK\x05\x06", 4);
    empty.append(18, '\0');
    std::ofstream(Archive(), std::ios::binary) << empty;

    ASSERT_TRUE(ExtractArchive(m_ctx, Archive(), Dest() + "/nested"));
    EXPECT_EQ(stateOf(Dest() + "/nested").type, S_IFDIR);
    EXPECT_TRUE(std::filesystem::is_empty(Dest() + "/nested"));
}

TEST_F(ArchiveTest, ExtractingOverAnExistingFolderReplacesOnlyTheNamedFiles) {
    m_dir.Write("dest/keep.txt", "mine");
    m_dir.Write("dest/app.exe", "an old and much longer executable");
    m_dir.Write("dest/data/old.dat", "old");

    // A trailing separator on the destination changes nothing.
    WriteZip(Archive(), {ZipEntry::File("app.exe", "new"), ZipEntry::File("data/new.dat", "fresh")});
    ASSERT_TRUE(ExtractArchive(m_ctx, Archive(), Dest() + "/"));

    EXPECT_EQ(TempDir::Read(InDest("app.exe")), "new");
    EXPECT_EQ(TempDir::Read(InDest("keep.txt")), "mine");
    EXPECT_EQ(TempDir::Read(InDest("data/old.dat")), "old");
    EXPECT_EQ(TempDir::Read(InDest("data/new.dat")), "fresh");
}

TEST_F(ArchiveTest, EntryFailuresCarryTheirStepAndTheSystemError) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string message;
    } cases[] = {
        {"folder over a file",
         {ZipEntry::File("f", "file"), ZipEntry::File("f/", "")},
         "failed to extract file: failed to create directory: mkdir " + InDest("f") + ": not a directory"},
        {"file under a file",
         {ZipEntry::File("f", "file"), ZipEntry::File("f/g.txt", "g")},
         "failed to extract file: failed to create directory: mkdir " + InDest("f") + ": not a directory"},
        {"file over a folder",
         {ZipEntry::File("d/", ""), ZipEntry::File("d", "file")},
         "failed to extract file: failed to open file: open " + InDest("d") + ": is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dest());
        auto result = Extract(c.entries);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.message);
    }
}

TEST_F(ArchiveTest, ADestinationThatCannotBeMadeFails) {
    const std::string file = m_dir.Write("occupied", "a file, not a folder");
    WriteZip(Archive(), {ZipEntry::File("a.txt", "a")});
    auto result = ExtractArchive(m_ctx, Archive(), file + "/dest");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to create destination directory: mkdir " + file + ": not a directory");
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(result.error().Message()));
}

}  // namespace
}  // namespace launcher::archive
