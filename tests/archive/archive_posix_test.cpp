// Zip extraction, what only Linux has: the permission bits that an entry's system gives, links
// on disk that must not lead out of the destination, files shared by hard links that are never
// written through, and an ordinary user's permission checks (the tests may run as root).
#include "archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive_fixture.h"
#include "platform/file.h"
#include "support/ordinary_user.h"

namespace launcher::archive {
namespace {

using testing::AsOrdinaryUser;
using testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;
using ::testing::UnorderedElementsAre;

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

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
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
        // Set-user-id, set-group-id and sticky bits never come through, on files or folders.
        {ZipEntry::Unix("sticky.txt", 0101644, "t"), S_IFREG, 0644},
        {ZipEntry::Unix("all-special", 0107777, "a"), S_IFREG, 0777},
        {ZipEntry::Unix("setgid-dir/", 042755), S_IFDIR, 0755},
        // Every file is readable by its owner, even when the entry says otherwise.
        {ZipEntry::Unix("zero-mode", 0100000, "z"), S_IFREG, 0400},
        {ZipEntry::Unix("write-only", 0100222, "w"), S_IFREG, 0622},
        // FAT (0), Windows (10), NTFS (11) and VFAT (14): 0666, 0777 for folders, no write bits
        // when read-only.
        {ZipEntry::Made(0, "dos.txt", 0x20, "d"), S_IFREG, 0666},
        {ZipEntry::Made(0, "readonly.txt", 0x21, "r"), S_IFREG, 0444},
        {ZipEntry::Made(0, "dosdir", 0x10), S_IFDIR, 0777},
        {ZipEntry::Made(10, "windows.txt", 0x20, "w"), S_IFREG, 0666},
        {ZipEntry::Made(10, "windows-readonly.txt", 0x01, "wr"), S_IFREG, 0444},
        {ZipEntry::Made(10, "windows-dir", 0x10), S_IFDIR, 0777},
        {ZipEntry::Made(11, "ntfs.txt", 0x01, "n"), S_IFREG, 0444},
        {ZipEntry::Made(14, "vfat.txt", 0x00, "v"), S_IFREG, 0666},
        // Any other system gives no permission bits at all, but the owner may still read.
        {ZipEntry::Made(1, "other.txt", 0x20, "o"), S_IFREG, 0400},
        {ZipEntry::Made(18, "other2.txt", 0xFFFFFFFF, "o"), S_IFREG, 0400},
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
        ZipEntry::Made(1, "nobits/y.txt", 0x20, "y"),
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

TEST_F(ArchiveTest, AReadOnlyEntryIsReplacedNotWrittenIntoByALaterExtraction) {
    WriteZip(Archive(), {ZipEntry::Made(0, "app.exe", 0x21, "v1")});
    ASSERT_TRUE(ExtractArchive(m_ctx, Archive(), Dest()));
    EXPECT_EQ(stateOf(InDest("app.exe")).mode & 0222, 0u);
    // A second name for the first file shows whether its data is ever written again.
    ASSERT_EQ(::link(InDest("app.exe").c_str(), m_dir.Sub("installed.exe").c_str()), 0);
    const ino_t firstInode = inodeOf(InDest("app.exe"));

    // An ordinary user cannot write into a read-only file, and need not: the new file takes
    // its place.
    WriteZip(Archive(), {ZipEntry::Made(0, "app.exe", 0x21, "v2")});
    Result<void> second;
    AsOrdinaryUser([&] { second = ExtractArchive(m_ctx, Archive(), Dest()); });
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(TempDir::Read(InDest("app.exe")), "v2");
    EXPECT_EQ(stateOf(InDest("app.exe")).mode & 0222, 0u);
    EXPECT_NE(inodeOf(InDest("app.exe")), firstInode);
    EXPECT_EQ(TempDir::Read(m_dir.Sub("installed.exe")), "v1");
    EXPECT_EQ(inodeOf(m_dir.Sub("installed.exe")), firstInode);
    EXPECT_THAT(namesIn(Dest()), UnorderedElementsAre("app.exe"));
}

TEST_F(ArchiveTest, LinksOnDiskDoNotLeadOutOfTheDestination) {
    const std::string outsideDir = m_dir.Sub("outside_dir");
    const std::string outsideFile = m_dir.Sub("outside_file");
    // Every link gives way to what the archive puts at its name (a file, or a folder on the way
    // to a file); the link itself goes, and nothing it pointed to is touched.
    struct Case {
        const char* what;
        ZipEntry entry;
        const char* link;  // the link whose place the archive takes
    } cases[] = {
        {"a file where a link to a file outside is", ZipEntry::File("filelink", "from the archive"), "filelink"},
        {"a file where a link to a folder outside is", ZipEntry::File("dirlink", "from the archive"), "dirlink"},
        {"a file where an absolute link is", ZipEntry::File("abslink", "from the archive"), "abslink"},
        {"a file under a link to a folder", ZipEntry::File("dirlink/x.txt", "from the archive"), "dirlink"},
        {"a file under an absolute link to a folder", ZipEntry::File("abslink/x.txt", "from the archive"), "abslink"},
        {"a folder entry where a link to a folder is", ZipEntry::File("dirlink/", ""), "dirlink"},
        {"a file under a link deeper down", ZipEntry::File("sub/inner/x.txt", "from the archive"), "sub/inner"},
        {"a file under a link to a file", ZipEntry::File("filelink/x.txt", "from the archive"), "filelink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dest());
        std::filesystem::remove_all(outsideDir);
        m_dir.Write("outside_dir/keep.txt", "outside");
        m_dir.Write("outside_file", "outside");
        std::filesystem::create_directories(InDest("sub"));
        std::filesystem::create_symlink("../outside_file", InDest("filelink"));
        std::filesystem::create_directory_symlink("../outside_dir", InDest("dirlink"));
        std::filesystem::create_directory_symlink(outsideDir, InDest("abslink"));
        std::filesystem::create_directory_symlink("../../outside_dir", InDest("sub/inner"));

        auto result = Extract({c.entry});
        ASSERT_TRUE(result) << result.error().Message();
        const std::string name = c.entry.name;
        if (name.ends_with("/")) {
            EXPECT_EQ(stateOf(InDest(c.link)).type, S_IFDIR);
            EXPECT_TRUE(std::filesystem::is_empty(InDest(c.link)));
        } else {
            // The archive's file stands at its name, and the link's place holds a real folder
            // on the way to it, or the file itself.
            EXPECT_EQ(stateOf(InDest(name)).type, S_IFREG);
            EXPECT_EQ(TempDir::Read(InDest(name)), "from the archive");
            EXPECT_EQ(stateOf(InDest(c.link)).type, name == c.link ? S_IFREG : S_IFDIR);
        }
        // Nothing outside changed: no new file, no changed content.
        EXPECT_EQ(stateOf(outsideFile).type, S_IFREG);
        EXPECT_EQ(TempDir::Read(outsideFile), "outside");
        EXPECT_EQ(stateOf(outsideDir).type, S_IFDIR);
        EXPECT_THAT(namesIn(outsideDir), UnorderedElementsAre("keep.txt"));
        EXPECT_EQ(TempDir::Read(m_dir.Sub("outside_dir/keep.txt")), "outside");
    }
}

TEST_F(ArchiveTest, FilesWithoutOwnerBitsCanBeReadByAnOrdinaryOwner) {
    // Entries from Windows archivers (10) and from systems without Unix bits, extracted and then
    // read by an owner who meets the permission checks.
    const std::vector<ZipEntry> entries = {
        ZipEntry::Made(10, "win.exe", 0x20, "windows"),
        ZipEntry::Made(10, "win-readonly.dll", 0x21, "read-only"),
        ZipEntry::Made(1, "nobits.dat", 0x00, "no bits"),
        ZipEntry::Unix("zero", 0100000, "zero mode"),
    };
    WriteZip(Archive(), entries);
    for (bool ordinary : {false, true}) {
        SCOPED_TRACE(ordinary ? "extracted by an ordinary user" : "extracted by the test's user");
        std::filesystem::remove_all(Dest());
        Result<void> result;
        auto run = [&] { result = ExtractArchive(m_ctx, Archive(), Dest()); };
        if (ordinary) AsOrdinaryUser(run);
        else run();
        ASSERT_TRUE(result) << result.error().Message();

        AsOrdinaryUser([&] {
            for (const auto& entry : entries) {
                SCOPED_TRACE(entry.name);
                EXPECT_NE(stateOf(InDest(entry.name)).mode & 0400, 0u);
                auto content = platform::ReadFile(InDest(entry.name), 1024);
                ASSERT_TRUE(content) << content.error().Message();
                EXPECT_EQ(*content, entry.data);
            }
        });
    }
}

TEST_F(ArchiveTest, ExtractingIntoALinkedCopyLeavesTheOriginalFilesUnchanged) {
    // The installed app, a copy of it made of hard links, and an update extracted into the copy.
    const std::string live = m_dir.Sub("live");
    m_dir.Write("live/app.exe", "app v1");
    m_dir.Write("live/data/config.ini", "config v1");
    m_dir.Write("live/data/keep.txt", "kept");
    std::filesystem::permissions(live + "/app.exe", std::filesystem::perms(0755));
    std::filesystem::permissions(live + "/data/config.ini", std::filesystem::perms(0444));
    struct Original {
        ino_t inode;
        mode_t mode;
        std::string content;
    };
    std::map<std::string, Original> originals;
    for (const char* f : {"app.exe", "data/config.ini", "data/keep.txt"}) {
        const std::string file = live + "/" + f;
        originals[f] = {inodeOf(file), stateOf(file).mode, TempDir::Read(file)};
    }

    ASSERT_TRUE(platform::CopyTreeAsLinks(live, Dest()));
    // The copy shares the files, or this test would show nothing.
    for (const auto& [f, original] : originals) ASSERT_EQ(inodeOf(InDest(f)), original.inode) << f;

    WriteZip(Archive(), {ZipEntry::Unix("app.exe", 0100755, "app v2"),
                         ZipEntry::Made(0, "data/config.ini", 0x21, "config v2"), ZipEntry::File("data/new.txt", "new")});
    Result<void> result;
    AsOrdinaryUser([&] { result = ExtractArchive(m_ctx, Archive(), Dest()); });
    ASSERT_TRUE(result) << result.error().Message();

    for (const auto& [f, original] : originals) {
        SCOPED_TRACE(f);
        const std::string file = live + "/" + f;
        EXPECT_EQ(inodeOf(file), original.inode);
        EXPECT_EQ(stateOf(file).mode, original.mode);
        EXPECT_EQ(TempDir::Read(file), original.content);
    }
    EXPECT_FALSE(stateOf(live + "/data/new.txt").exists);
    EXPECT_EQ(TempDir::Read(InDest("app.exe")), "app v2");
    EXPECT_EQ(TempDir::Read(InDest("data/config.ini")), "config v2");
    EXPECT_EQ(TempDir::Read(InDest("data/new.txt")), "new");
    EXPECT_NE(inodeOf(InDest("app.exe")), originals["app.exe"].inode);
    // A file the archive does not name stays shared.
    EXPECT_EQ(inodeOf(InDest("data/keep.txt")), originals["data/keep.txt"].inode);
}

}  // namespace
}  // namespace launcher::archive
