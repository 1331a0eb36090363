// The streamed extraction's permission bits: a file moved into place from the stream has the
// mode a file written by the extraction gets, the umask applied, under more than one umask.
#include <sys/stat.h>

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

TEST_F(StreamTest, StreamedFilesHaveTheModesOfAPlainExtraction) {
    const std::vector<ZipEntry> entries = {
        ZipEntry::Unix("bin/game", 0755, "#!/bin/sh\n"),
        ZipEntry::Unix("data/secret", 0600, "s"),
        ZipEntry::Unix("data/shared", 0666, "shared"),
        ZipEntry::Unix("data/unreadable", 0200, "u"),
        ZipEntry::File("readme.txt", "plain"),
    };
    const std::string bytes = zipOf(entries, m_dir.Sub("source.zip"));
    for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
        SCOPED_TRACE(mask);
        testing::ScopedUmask pinned(mask);
        m_ctx.Clear();
        for (const char* folder : {"dest", "plain", "scratch"}) std::filesystem::remove_all(m_dir.Sub(folder));
        auto extracted = StreamAndExtract(bytes);
        ASSERT_TRUE(m_plain) << m_plain.error().Message();
        ASSERT_TRUE(extracted) << extracted.error().Message();
        EXPECT_EQ(Taken(), "5 of 5 entries taken as they were streamed");
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry.name);
            EXPECT_EQ(modeOf(InDest(entry.name)), modeOf(m_dir.Sub("plain/" + entry.name)));
        }
        EXPECT_EQ(modeOf(InDest("bin/game")), 0755 & ~mask);
    }
}

}  // namespace
}  // namespace launcher::archive
