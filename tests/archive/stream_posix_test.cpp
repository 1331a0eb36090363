// The streamed extraction's permission bits: a file taken from the stream has the mode a file
// written by the extraction gets, and a folder the stream made the mode the extraction would have
// made it with, the umask applied, under more than one umask, whether the streamed tree became
// the destination or its files were moved into an installed copy.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/stream_fixture.h"
#include "support/scoped_umask.h"

namespace launcher::archive {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every file's and folder's bits below a folder, by relative path.
std::map<std::string, mode_t> modesBelow(const std::string& folder) {
    std::map<std::string, mode_t> modes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        modes[std::filesystem::relative(entry.path(), folder).generic_string()] = modeOf(entry.path().string());
    }
    return modes;
}

TEST_F(StreamTest, StreamedFilesAndFoldersHaveTheModesOfAPlainExtraction) {
    const std::vector<ZipEntry> entries = {
        ZipEntry::Unix("bin/game", 0755, "#!/bin/sh\n"),
        ZipEntry::Unix("data/secret", 0600, "s"),
        ZipEntry::Unix("data/shared", 0666, "shared"),
        ZipEntry::Unix("data/unreadable", 0200, "u"),
        ZipEntry::File("readme.txt", "plain"),
        // A folder entry with bits of its own, before its file.
        ZipEntry::Unix("tools/", 0750),
        ZipEntry::Unix("tools/run", 0700, "run"),
        // Folders that only a file made on Windows needs: their bits come from its attributes.
        ZipEntry::Made(0, "dos/deep/file.txt", 0x20, "dos"),
        // A folder entry after a file inside it: the file's folder bits stay.
        ZipEntry::Unix("late/x", 0644, "x"),
        ZipEntry::Unix("late/", 0700),
    };
    const std::string bytes = zipOf(entries, m_dir.Sub("source.zip"));
    for (const mode_t mask : {mode_t{022}, mode_t{027}})
    for (const bool installed : kDestinations) {
        SCOPED_TRACE(mask);
        SCOPED_TRACE(installed ? "into an installed copy" : "into an empty destination");
        testing::ScopedUmask pinned(mask);
        m_installed = installed;
        m_ctx.Clear();
        for (const char* folder : {"dest", "plain", "scratch"}) std::filesystem::remove_all(m_dir.Sub(folder));
        auto extracted = StreamAndExtract(bytes);
        ASSERT_TRUE(m_plain) << m_plain.error().Message();
        ASSERT_TRUE(extracted) << extracted.error().Message();
        EXPECT_EQ(Taken(), "8 of 10 entries taken as they were streamed");
        EXPECT_EQ(modesBelow(Dest()), modesBelow(m_dir.Sub("plain")));
        EXPECT_EQ(modeOf(Dest()), modeOf(m_dir.Sub("plain")));
        EXPECT_EQ(modeOf(InDest("bin/game")), 0755 & ~mask);
        EXPECT_EQ(modeOf(InDest("tools")), 0750 & ~mask);
        EXPECT_EQ(modeOf(InDest("dos/deep")), 0777 & ~mask);
        EXPECT_EQ(modeOf(InDest("late")), 0755 & ~mask);
    }
}

}  // namespace
}  // namespace launcher::archive
