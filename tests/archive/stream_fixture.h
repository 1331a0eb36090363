// What the streamed-extraction suites share: an archive written piece by piece as a download
// writes it, with the extraction following it, and the same bytes extracted plainly beside it.
// The shared suite is stream_test.cpp; stream_posix_test.cpp holds what only Linux has.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_fixture.h"
#include "platform/file.h"

namespace launcher::archive {

using testing::TempDir;
using testing::ZipEntry;

// Every file below a folder, by its path relative to it, with its contents.
inline std::map<std::string, std::string> filesBelow(const std::string& folder) {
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
inline void arrive(StreamedExtraction& streaming, const std::string& path, const std::string& bytes, std::size_t piece,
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
    // With m_installed, both destinations already hold a file, as an update's staged copy of the
    // installed version does, and the streamed files are moved into place one by one; without,
    // both are missing, as for a first install, and the streamed tree becomes the destination.
    Result<void> StreamAndExtract(const std::string& bytes, std::size_t piece = 4096,
                                  std::optional<std::size_t> restartAfter = std::nullopt) {
        if (m_installed) {
            m_dir.Write("plain/installed.txt", "installed");
            m_dir.Write("dest/installed.txt", "installed");
        }
        const std::string plainArchive = m_dir.Write("plain.zip", bytes);
        m_plain = ExtractArchive(m_plainCtx, plainArchive, m_dir.Sub("plain"));
        StreamedExtraction streaming(Archive(), m_dir.Sub("scratch"));
        arrive(streaming, Archive(), bytes, piece, restartAfter);
        // Everything the reader can take is taken before the file is declared complete (an
        // install does not wait: the entries not yet begun go to the extraction's workers).
        streaming.Settle();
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

    // The two kinds of destination each test runs into.
    static constexpr bool kDestinations[] = {false, true};

    testing::RecordingContext m_plainCtx;
    Result<void> m_plain;
    bool m_installed = false;
    std::size_t m_streamedCount = 0;
};


}  // namespace launcher::archive
