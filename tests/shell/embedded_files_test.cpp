/*
 * Compares the files compiled into the launcher with their sources on disk, then checks how
 * request paths and content types are derived from names. Lookups by exact embedded path go
 * through dataOf, which turns a miss into a marker text, while ResolvePagePath is tested with raw
 * request paths and compared by pointer. The source and page folders come from build-time macros,
 * so the page must be built before these tests run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/embedded_files.h"

namespace launcher::shell {
namespace {

// Binary mode keeps line endings as they are on disk, which the byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The marker keeps a path that is not embedded apart from a file that is embedded but empty.
std::string dataOf(std::string_view path) {
    const EmbeddedFile* file = FindEmbeddedFile(path);
    return file ? std::string(file->data) : std::string("<missing>");
}

TEST(EmbeddedFilesTest, HoldsThePageTheBridgeScriptsAndTheUpdater) {
    const std::filesystem::path shellDir = LAUNCHER_SHELL_SOURCE_DIR;
    EXPECT_EQ(dataOf("bridge/launcher-bridge.js"), readFile(shellDir / "launcher-bridge.js"));
    EXPECT_EQ(dataOf("bridge/launcher-events.js"), readFile(shellDir / "launcher-events.js"));
    const std::string updater = dataOf(UpdaterPath);
    EXPECT_NE(updater, "<missing>");
    EXPECT_FALSE(updater.empty());

    const std::string index = dataOf("index.html");
    EXPECT_NE(index.find("<title>Launcher</title>"), std::string::npos);
    // The bridge scripts come before the page's own script.
    EXPECT_LT(index.find("/bridge/launcher-bridge.js"), index.find("/bridge/launcher-events.js"));

    const auto files = EmbeddedFiles();
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
}

// Every file of the built page is embedded byte for byte.
TEST(EmbeddedFilesTest, MatchesTheBuiltPageByteForByte) {
    const std::filesystem::path pageDir = LAUNCHER_FRONTEND_DIST;
    ASSERT_TRUE(std::filesystem::exists(pageDir / "index.html"));
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pageDir)) {
        if (!entry.is_regular_file()) continue;
        // Embedded paths are relative to the page folder and use forward slashes on every
        // platform, so assets/logo.svg below pageDir is looked up as "assets/logo.svg".
        const std::string rel = std::filesystem::relative(entry.path(), pageDir).generic_string();
        SCOPED_TRACE(rel);
        EXPECT_EQ(dataOf(rel), readFile(entry.path()));
        ++count;
    }
    // The page's files plus the two scripts and the updater, nothing else.
    EXPECT_EQ(EmbeddedFiles().size(), count + 3);
}

TEST(EmbeddedFilesTest, ResolvesRequestsWithTheHistoryFallback) {
    const EmbeddedFile* index = FindEmbeddedFile("index.html");
    const EmbeddedFile* bridge = FindEmbeddedFile("bridge/launcher-bridge.js");
    ASSERT_NE(index, nullptr);
    ASSERT_NE(bridge, nullptr);
    struct Case {
        const char* path;
        const EmbeddedFile* want;
    };
    // A path whose last segment has no dot, such as "/library" or "/apps/x/", gets the index so
    // the page can route it itself. A missing name with an extension gets null instead of HTML.
    // Extra leading slashes are ignored.
    const Case cases[] = {
        {"/", index},
        {"", index},
        {"/index.html", index},
        {"/library", index},
        {"/self-update", index},
        {"/apps/3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f/overview", index},
        {"/apps/x/", index},
        {"/bridge/launcher-bridge.js", bridge},
        {"//bridge/launcher-bridge.js", bridge},
        {"/assets/missing-file.js", nullptr},
        {"/favicon.ico", nullptr},
        {"/updater/bin/updater.exe", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ResolvePagePath(c.path), c.want);
    }
}

TEST(EmbeddedFilesTest, NamesContentTypesByExtension) {
    struct Case {
        const char* path;
        const char* want;
    };
    // The extension is matched without regard to case, and unlisted ones fall back to
    // application/octet-stream. The dot in "assets.d/README" belongs to the folder, so that file
    // has no extension.
    const Case cases[] = {
        {"index.html", "text/html"},
        {"assets/index-DkYVuFWn.js", "text/javascript"},
        {"assets/index-N6eLrxQa.CSS", "text/css"},
        {"assets/BebasNeue_400Regular-D2CONTwO.ttf", "font/ttf"},
        {"assets/readex.woff2", "font/woff2"},
        {"assets/logo.svg", "image/svg+xml"},
        {"assets/logo.png", "image/png"},
        {"assets/data.json", "application/json"},
        {"updater/bin/updater.exe", "application/octet-stream"},
        {"assets.d/README", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ContentType(c.path), c.want);
    }
}

}  // namespace
}  // namespace launcher::shell
