// What the archive suites share: an archive and a destination in a temporary folder, the
// recording context, and the helpers that read what an extraction left behind. The shared
// suite (archive_test.cpp) is built for Linux and for Windows; what only Linux has (permission
// bits, links, an ordinary user's checks) is in archive_posix_test.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "fixtures/zip_builder.h"
#include "platform/file.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"

namespace launcher::archive {

// What stands at a path, without following a link; not_found when nothing does.
inline std::filesystem::file_type kindOf(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type();
}

inline bool existsAt(const std::string& path) { return kindOf(path) != std::filesystem::file_type::not_found; }

// The names in a folder (none when it cannot be read), so that a test sees any file an
// extraction left behind. The platform's listing gives them in UTF-8 on every system.
inline std::vector<std::string> namesIn(const std::string& folder) {
    return platform::ListFolder(folder).value_or(std::vector<std::string>{});
}

// The names in the destination after a failed extraction, leaving out the entry written after
// the failing one ("after.txt"): the other workers may have written it or not.
inline std::vector<std::string> namesBeforeFailure(const std::string& folder) {
    std::vector<std::string> names = namesIn(folder);
    std::erase(names, "after.txt");
    return names;
}

// A deterministic body that compresses well but is not trivial.
inline std::string patternData(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>("launcher"[i % 8] + (i / 4096) % 7);
    return data;
}

class ArchiveTest : public ::testing::Test {
protected:
    std::string Archive() const { return m_dir.Sub("app.zip"); }
    std::string Dest() const { return m_dir.Sub("dest"); }
    std::string InDest(const std::string& name) const { return Dest() + "/" + name; }

    Result<void> Extract(const std::vector<testing::ZipEntry>& entries) {
        testing::WriteZip(Archive(), entries);
        return ExtractArchive(m_ctx, Archive(), Dest());
    }

    testing::TempDir m_dir;
    testing::RecordingContext m_ctx;
};

}  // namespace launcher::archive
