/*
 * These tests pin the version marker, a file named .version that holds major, minor and patch as
 * three 32-bit little-endian numbers. ReadVersion and WriteVersion work on a folder, and a failure
 * is both returned as an error and written to the process logger. The fixture points that logger
 * at a file of its own, so a test can compare the returned message with the logged one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "log/logger.h"
#include "support/temp_dir.h"
#include "marker/marker.h"

namespace launcher {
namespace {

using testing::TempDir;

// The process logger is shared by the whole test program, so TearDown puts a console logger back
// before the folder with the log file goes away. Logs have a separate folder, which keeps them out
// of the folders under test.
class VersionMarkerTest : public ::testing::Test {
protected:
    void SetUp() override { log::SetProcessLogger(std::make_unique<log::FileLogger>(logs.Sub("launcher.log"))); }
    void TearDown() override { log::SetProcessLogger(std::make_unique<log::ConsoleLogger>()); }
    std::string logged() const { return TempDir::Read(logs.Sub("launcher.log")); }

    TempDir dir;
    TempDir logs;
};

// A missing marker is a normal state, so it reads as the lowest version and leaves no error in the
// log.
TEST_F(VersionMarkerTest, MissingMarkerReadsAsZero) {
    auto v = marker::ReadVersion(dir.Path());
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->String(), "0.0.0");
    EXPECT_EQ(logged(), "");
}

// Numbers keep their low 32 bits only: 4294967297 is 2^32 + 1 and is stored as 1. In the last row
// 65536 becomes 00 00 01 00 and 258 becomes 02 01 00 00. The explicit length 12 is needed because
// the bytes contain zeros, which would end a plain C string. All rows use one folder, so each
// later write also replaces an existing marker.
TEST_F(VersionMarkerTest, WritesTwelveLittleEndianBytesAndReadsThemBack) {
    struct Case {
        const char* written;
        std::string bytes;
        const char* read;
    } cases[] = {
        {"1.2.3", std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12), "1.2.3"},
        {"1.2.3-beta.1+build.5", std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12), "1.2.3"},
        {"4294967297.0.1", std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0", 12), "1.0.1"},
        {"4294967295.65536.258", std::string("\xff\xff\xff\xff\0\0\x01\0\x02\x01\0\0", 12), "4294967295.65536.258"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto v = Semver::Parse(c.written);
        ASSERT_TRUE(v.has_value());
        ASSERT_TRUE(marker::WriteVersion(dir.Path(), *v).has_value());
        EXPECT_EQ(TempDir::Read(dir.Sub(".version")), c.bytes);
        auto back = marker::ReadVersion(dir.Path());
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(back->String(), c.read);
    }
    // The pre-release is gone after the round trip, so the stored version ranks above it.
    auto stored = marker::ReadVersion(dir.Path());
    // Writing 1.2.3-beta.1 reads back as 1.2.3, and a release ranks above its own pre-releases.
    ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse("1.2.3-beta.1")).has_value());
    stored = marker::ReadVersion(dir.Path());
    EXPECT_TRUE(stored->GreaterThan(*Semver::Parse("1.2.3-beta.1")));
}

// Extra bytes are ignored, here the 13th, while a marker that is too short is an error.
TEST_F(VersionMarkerTest, ReadsOnlyTheFirstTwelveBytes) {
    dir.Write(".version", std::string("\x07\0\0\0\x08\0\0\0\x09\0\0\0\xff", 13));
    auto v = marker::ReadVersion(dir.Path());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->String(), "7.8.9");
}

TEST_F(VersionMarkerTest, ReportsMalformedAndUnreadableMarkers) {
    dir.Write("short/.version", std::string("\x01\0\0\0\x02", 5));
    dir.Write("afile", "x");
    // The marker itself is a directory here, so the existence check passes and only the read
    // fails.
    std::filesystem::create_directories(dir.Sub("dirmarker/.version"));
    struct Case {
        std::string folder;
        std::string message;
        bool notExist;
    } cases[] = {
        {dir.Sub("short"),
         "failed to read version from file: read " + dir.Sub("short/.version") + ": marker is 5 bytes long, expected 12",
         false},
        {dir.Sub("afile"),
         "failed to check if version file exists: stat " + dir.Sub("afile/.version") + ": not a directory", false},
        {dir.Sub("dirmarker"),
         "failed to read version from file: read " + dir.Sub("dirmarker/.version") + ": is a directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto v = marker::ReadVersion(c.folder);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().Message(), c.message);
        EXPECT_EQ(IsNotExist(v.error()), c.notExist);
        // Error adds one line feed and the log shows two, so the logged message already ends in
        // one. The log grows from row to row, hence a search instead of a comparison.
        EXPECT_NE(logged().find("ERROR | " + c.message + "\n\n"), std::string::npos) << logged();
    }
}

// Writing goes in three steps: check for an old marker, remove it, create the new one. Each row
// stops at a different step, and only the missing folder counts as "not exist", since an absent
// marker passes the check and the failure comes at the open.
TEST_F(VersionMarkerTest, WriteFailuresNameTheStepThatFailed) {
    dir.Write("afile", "x");
    // The inner folder keeps the .version directory from being empty, so a plain remove cannot
    // delete it.
    std::filesystem::create_directories(dir.Sub("dirmarker/.version/inner"));
    const Semver v = *Semver::Parse("1.0.0");
    struct Case {
        std::string folder;
        std::string message;
        bool notExist;
    } cases[] = {
        {dir.Sub("missing"),
         "failed to create version file: open " + dir.Sub("missing/.version") + ": no such file or directory", true},
        {dir.Sub("afile"),
         "failed to check if version file exists: stat " + dir.Sub("afile/.version") + ": not a directory", false},
        {dir.Sub("dirmarker"),
         "failed to remove version file: remove " + dir.Sub("dirmarker/.version") + ": is a directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto written = marker::WriteVersion(c.folder, v);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().Message(), c.message);
        EXPECT_EQ(IsNotExist(written.error()), c.notExist);
        EXPECT_NE(logged().find("ERROR | " + c.message + "\n\n"), std::string::npos);
    }
    // A failed write must not create the target folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("missing")));
}

}  // namespace
}  // namespace launcher
