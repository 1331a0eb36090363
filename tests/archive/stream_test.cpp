// The extraction that follows an archive while it arrives: the archive is written piece by
// piece as a download writes it, the streamed entries are checked against the central
// directory, and the result must equal a plain extraction of the whole file, byte for byte.
// Archives the stream cannot take whole (a damaged entry, a central directory that disagrees
// with its local headers, a file that starts over) end as the plain extraction would.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive_fixture.h"
#include "platform/file.h"

namespace launcher::archive {
namespace {

using testing::TempDir;
using testing::ZipEntry;

// Every file below a folder, by its path relative to it, with its contents.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        files[std::filesystem::relative(it->path(), folder).generic_string()] = TempDir::Read(it->path().string());
    }
    return files;
}

// Writes `bytes` to `path` in pieces of `piece` bytes, telling the extraction of each as a
// download would, starting over once after `restartAfter` bytes when that is given.
void arrive(StreamedExtraction& streaming, const std::string& path, const std::string& bytes, std::size_t piece,
            std::optional<std::size_t> restartAfter = std::nullopt) {
    auto write = [&](std::size_t upTo) {
        auto file = platform::File::Open(path, platform::OpenMode::CreateTruncate(0644));
        ASSERT_TRUE(file) << file.error().Message();
        streaming.Restarted();
        for (std::size_t at = 0; at < upTo; at += piece) {
            const std::size_t n = std::min(piece, upTo - at);
            ASSERT_TRUE(file->WriteAll(bytes.data() + at, n));
            streaming.Grew(at + n);
        }
        ASSERT_TRUE(file->Close());
    };
    if (restartAfter) write(*restartAfter);
    write(bytes.size());
}

class StreamTest : public ArchiveTest {
protected:
    // Streams the archive's bytes into the scratch folder as they arrive, then extracts with
    // what was streamed; the same bytes are extracted plainly beside it for comparison.
    Result<void> StreamAndExtract(const std::string& bytes, std::size_t piece = 4096,
                                  std::optional<std::size_t> restartAfter = std::nullopt) {
        const std::string plainArchive = m_dir.Write("plain.zip", bytes);
        m_plain = ExtractArchive(m_plainCtx, plainArchive, m_dir.Sub("plain"));
        StreamedExtraction streaming(Archive(), m_dir.Sub("scratch"));
        arrive(streaming, Archive(), bytes, piece, restartAfter);
        const StreamedEntries streamed = streaming.Finish(m_ctx);
        m_streamedCount = static_cast<std::size_t>(
            std::count_if(streamed.entries.begin(), streamed.entries.end(), [](const auto& e) { return e.has_value(); }));
        return ExtractArchive(m_ctx, Archive(), Dest(), &streamed);
    }

    // How many entries the extraction took as they were streamed, from its log.
    std::string Taken() const {
        for (const auto& line : m_ctx.LogTexts(LogLevel::Debug)) {
            if (line.find("taken as they were streamed") != std::string::npos) return line;
        }
        return "";
    }

    static std::string zipOf(const std::vector<ZipEntry>& entries, const std::string& path) {
        testing::WriteZip(path, entries);
        return TempDir::Read(path);
    }

    testing::RecordingContext m_plainCtx;
    Result<void> m_plain;
    std::size_t m_streamedCount = 0;
};

TEST_F(StreamTest, AStreamedArchiveEqualsAPlainExtraction) {
    std::vector<ZipEntry> entries = {
        ZipEntry::Unix("bin/", 0755),
        ZipEntry::Unix("bin/game", 0755, patternData(300000)),
        ZipEntry::File("readme.txt", "hello"),
        ZipEntry::File("empty.txt", ""),
        ZipEntry::Unix("data/deep/level.dat", 0600, patternData(70000)),
    };
    ZipEntry stored = ZipEntry::File("data/stored.bin", patternData(50000));
    stored.stored = true;
    entries.push_back(stored);
    const std::string bytes = zipOf(entries, m_dir.Sub("source.zip"));

    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        m_ctx.Clear();
        std::filesystem::remove_all(Dest());
        std::filesystem::remove_all(m_dir.Sub("plain"));
        std::filesystem::remove_all(m_dir.Sub("scratch"));
        auto extracted = StreamAndExtract(bytes, piece);
        ASSERT_TRUE(m_plain) << m_plain.error().Message();
        ASSERT_TRUE(extracted) << extracted.error().Message();
        EXPECT_EQ(filesBelow(Dest()), filesBelow(m_dir.Sub("plain")));
        EXPECT_EQ(Taken(), "5 of 6 entries taken as they were streamed");
        // Nothing is left in the scratch folder but what no entry took.
        EXPECT_THAT(namesIn(m_dir.Sub("scratch")), ::testing::IsEmpty());
    }
}

}  // namespace
}  // namespace launcher::archive
