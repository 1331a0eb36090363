// Zip extraction and the SHA-256 file check on Windows: libzip built for Windows with its own
// crypto, the folder handles of the Windows backend, and CNG's digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/archive.h"
#include "fixtures/zip_builder.h"
#include "net/file_hash.h"
#include "platform/file.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::RecordingContext;
using testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;

TEST(WindowsArchive, ExtractsNestedFoldersAndBothSeparators) {
    TempDir dir;
    const std::string zip = dir.Sub("app.zip");
    // The 300000 bytes run through 0 to 250 and repeat every 251, so byte 36 is 252 % 251 = 1. As
    // 251 is prime, the pattern never lines up with a block whose size is a power of two, and a
    // block lost, doubled or swapped changes the content.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    // "bin/" is a folder entry with no content, followed by a file inside it. The backslashed name
    // must come out as nested folders, not as one file with backslashes in its name, which the
    // read of out/data/levels/one.dat below checks.
    WriteZip(zip, {ZipEntry::File("bin/", ""), ZipEntry::File("bin/game.exe", "MZ program"),
                   ZipEntry::File("data\\levels\\one.dat", big), ZipEntry::File("caf\xc3\xa9.txt", "utf-8 name")});
    RecordingContext ctx;
    auto extracted = archive::ExtractArchive(ctx, zip, dir.Sub("out"));
    ASSERT_TRUE(extracted.has_value()) << extracted.error().Message();
    EXPECT_EQ(*platform::ReadFile(dir.Sub("out/bin/game.exe"), 1 << 20), "MZ program");
    EXPECT_EQ(*platform::ReadFile(dir.Sub("out/data/levels/one.dat"), 1 << 20), big);
    EXPECT_EQ(*platform::ReadFile(dir.Sub("out/caf\xc3\xa9.txt"), 1 << 20), "utf-8 name");
    // Nothing but the entries: the temporary names are all renamed into place.
    auto names = platform::ListFolder(dir.Sub("out"));
    ASSERT_TRUE(names.has_value());
    // Four entries give three names at the top: bin, data and the UTF-8 one. Both bin entries
    // share a folder, and what lies deeper is not counted here.
    EXPECT_EQ(names->size(), 3u);
}

TEST(WindowsArchive, AWrongChecksumFailsTheSameOnEitherSideOfTheWholeEntryLimit) {
    // A deflated entry of up to 8 MiB is inflated in one piece and a larger one streamed; both
    // report a wrong checksum in the same words and leave nothing behind.
    for (const size_t size : {size_t{64 * 1024}, size_t{8 * 1024 * 1024 + 64 * 1024}}) {
        SCOPED_TRACE(size);
        // A new folder for each size, so that what the first run leaves cannot hide or cause a
        // failure in the second.
        TempDir dir;
        std::string body(size, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
        WriteZip(dir.Sub("a.zip"), {ZipEntry::File("data.bin", body)});
        auto read = platform::ReadFile(dir.Sub("a.zip"), 64 << 20);
        ASSERT_TRUE(read.has_value());
        std::string bytes = *read;
        // The one entry's checksum, in its local header (first) and its central header (last).
        const size_t local = bytes.find(std::string("PK\3\4", 4));
        // Searching from the end finds the central header even if the compressed data happens to
        // hold the same four bytes. The record that closes a zip has another signature and does
        // not match.
        const size_t central = bytes.rfind(std::string("PK\1\2", 4));
        ASSERT_EQ(local, 0u);
        ASSERT_NE(central, std::string::npos);
        // In the zip format the checksum lies 14 bytes into a local header and 16 into a central
        // one. The same bit is flipped in both, so the two headers still agree with each other and
        // only the intact data disagrees with them.
        bytes[local + 14] ^= 1;
        bytes[central + 16] ^= 1;
        ASSERT_TRUE(platform::WriteFile(dir.Sub("a.zip"), bytes, 0644).has_value());

        RecordingContext ctx;
        auto extracted = archive::ExtractArchive(ctx, dir.Sub("a.zip"), dir.Sub("out"));
        ASSERT_FALSE(extracted.has_value());
        EXPECT_EQ(extracted.error().Message(), "failed to extract file: failed to write file: CRC error");
        // The listing has to succeed as well: the output folder exists after the failure, but
        // holds neither data.bin nor a temporary file.
        auto names = platform::ListFolder(dir.Sub("out"));
        ASSERT_TRUE(names.has_value());
        EXPECT_TRUE(names->empty());
    }
}

TEST(WindowsArchive, ReplacesAnExistingFile) {
    TempDir dir;
    ASSERT_TRUE(platform::MakeDirs(dir.Sub("out"), 0755).has_value());
    // Old and new content are both three bytes long, so only the content tells whether the file
    // was replaced.
    ASSERT_TRUE(platform::WriteFile(dir.Sub("out/readme"), "old", 0644).has_value());
    WriteZip(dir.Sub("a.zip"), {ZipEntry::File("readme", "new")});
    RecordingContext ctx;
    auto extracted = archive::ExtractArchive(ctx, dir.Sub("a.zip"), dir.Sub("out"));
    ASSERT_TRUE(extracted.has_value()) << extracted.error().Message();
    EXPECT_EQ(*platform::ReadFile(dir.Sub("out/readme"), 100), "new");
}

TEST(WindowsArchive, RefusesEntriesThatLeaveTheFolder) {
    // Each name leads from "out" to its parent: the first two go up directly, with either
    // separator, and the third enters "a" and then goes up twice.
    for (const char* name : {"../escape.txt", "..\\escape.txt", "a/../../escape.txt"}) {
        TempDir dir;
        WriteZip(dir.Sub("evil.zip"), {ZipEntry::File(name, "x")});
        RecordingContext ctx;
        auto extracted = archive::ExtractArchive(ctx, dir.Sub("evil.zip"), dir.Sub("out"));
        EXPECT_FALSE(extracted.has_value()) << name;
        // All three names would land here, beside "out". An error alone is not enough, since the
        // file could have been written before the refusal.
        EXPECT_FALSE(std::filesystem::exists(dir.Sub("escape.txt"))) << name;
    }
}

TEST(WindowsArchive, AMissingArchiveIsNotExist) {
    TempDir dir;
    RecordingContext ctx;
    auto extracted = archive::ExtractArchive(ctx, dir.Sub("none.zip"), dir.Sub("out"));
    ASSERT_FALSE(extracted.has_value());
    // The kind of the error has to survive the way up through ExtractArchive, so that a caller can
    // tell a missing archive from a broken one.
    EXPECT_TRUE(IsNotExist(extracted.error())) << extracted.error().Message();
}

TEST(WindowsFileHash, ChecksSha256WithCng) {
    TempDir dir;
    const std::string file = dir.Write("abc", "abc");
    // The well-known SHA-256 example for the three bytes "abc".
    const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    auto matched = net::VerifyFileHash(file, abc);
    ASSERT_TRUE(matched.has_value()) << matched.error().Message();
    EXPECT_EQ(*matched, net::HashCheck::Matched);
    // The expected hash may carry the algorithm's name in front and be in upper case; both are
    // accepted for the same file.
    EXPECT_TRUE(net::VerifyFileHash(file, std::string("SHA256:") + "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD").has_value());

    // An empty file is hashed like any other: it ends in a mismatch that names the digest of zero
    // bytes, not in a read error.
    const std::string other = dir.Write("empty", "");
    auto mismatch = net::VerifyFileHash(other, abc);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().Message(),
              std::string("sha256 mismatch: expected ") + abc +
                  ", got e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A file longer than one read buffer.
    const std::string million = dir.Write("a-million", std::string(1000000, 'a'));
    EXPECT_TRUE(net::VerifyFileHash(million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0").has_value());
    // A file that is not there is reported as such and not as a mismatch, though a valid hash was
    // given.
    auto missing = net::VerifyFileHash(dir.Sub("none"), abc);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace launcher
