// The SHA-256 check of a downloaded file: which digests are read, which are refused, and the
// exact words of each failure, against real files; the digest computed as a download writes.
#include "net/file_hash.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::net {
namespace {

using testing::TempDir;

// The SHA-256 digest of "abc" (the test vector of FIPS 180-2).
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(FileHashTest, ReadsEveryFormOfASha256DigestAndRefusesTheRest) {
    TempDir dir;
    const std::string file = dir.Write("abc.bin", "abc");
    const std::string abc = kAbc;
    const std::string zeros(64, '0');

    const struct {
        const char* name;
        std::string hash;
        std::optional<HashCheck> check;  // none: fails with `error`
        std::string error;
    } cases[] = {
        {"prefixed", "sha256:" + abc, HashCheck::Matched, ""},
        {"bare", abc, HashCheck::Matched, ""},
        {"bare upper case", kAbcUpper, HashCheck::Matched, ""},
        {"prefix in upper case", std::string("SHA256:") + kAbcUpper, HashCheck::Matched, ""},
        {"prefix in mixed case", "Sha256:" + abc, HashCheck::Matched, ""},
        {"white space around", " \tsha256:" + abc + "\r\n", HashCheck::Matched, ""},
        {"trailing line feed", abc + "\n", HashCheck::Matched, ""},
        {"empty", "", HashCheck::Unchecked, ""},
        {"only white space", " \t\r\n", HashCheck::Unchecked, ""},
        {"mismatch", "sha256:" + zeros, std::nullopt, "sha256 mismatch: expected " + zeros + ", got " + abc},
        {"mismatch given in upper case", "SHA256:" + std::string(64, 'F'), std::nullopt,
         "sha256 mismatch: expected " + std::string(64, 'f') + ", got " + abc},
        {"another algorithm", "md5:900150983cd24fb0d6963f7d28e17f72", std::nullopt,
         "unsupported hash: \"md5:900150983cd24fb0d6963f7d28e17f72\""},
        {"another algorithm with 64 digits", "sha3-256:" + abc, std::nullopt,
         "unsupported hash: \"sha3-256:" + abc + "\""},
        {"63 digits", abc.substr(1), std::nullopt, "unsupported hash: \"" + abc.substr(1) + "\""},
        {"65 digits", abc + "0", std::nullopt, "unsupported hash: \"" + abc + "0\""},
        {"not hexadecimal", "sha256:" + abc.substr(1) + "g", std::nullopt,
         "unsupported hash: \"sha256:" + abc.substr(1) + "g\""},
        {"prefix alone", "sha256:", std::nullopt, "unsupported hash: \"sha256:\""},
        {"space after the prefix", "sha256: " + abc, std::nullopt, "unsupported hash: \"sha256: " + abc + "\""},
        {"not a digest, shown as given", "SHA256:not-a-sha256-digest\n", std::nullopt,
         "unsupported hash: \"SHA256:not-a-sha256-digest\\x0a\""},
    };
    auto digest = FileSha256(file);
    ASSERT_TRUE(digest) << digest.error().Message();
    EXPECT_EQ(*digest, "sha256:" + abc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file read to be checked, and a digest computed as a download wrote it, are checked
        // alike.
        for (const auto& checked : {VerifyFileHash(file, c.hash), CheckFileHash(*digest, c.hash)}) {
            if (c.check) {
                ASSERT_TRUE(checked) << checked.error().Message();
                EXPECT_EQ(*checked, *c.check);
            } else {
                ASSERT_FALSE(checked);
                EXPECT_EQ(checked.error().Message(), c.error);
            }
        }
    }
}

// A download's digest covers the bytes told since its last restart, however they were cut.
TEST(FileHashTest, ADownloadsDigestCoversWhatItsFileHoldsSinceItStartedOver) {
    auto told = [](DownloadDigest& digest, std::string_view bytes) {
        digest.Appended(std::as_bytes(std::span(bytes.data(), bytes.size())));
    };
    const std::string million(1000000, 'a');
    const struct {
        const char* name;
        std::vector<std::string> before;  // told before the restart, and forgotten
        std::vector<std::string> pieces;
        std::string digest;
    } cases[] = {
        {"nothing", {}, {}, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one piece", {}, {"abc"}, std::string("sha256:") + kAbc},
        {"a byte at a time after a false start", {"abd", "x"}, {"a", "b", "c"}, std::string("sha256:") + kAbc},
        {"uneven pieces of a million", {million}, {million.substr(0, 1), million.substr(1, 65535), million.substr(65536)},
         "sha256:cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadDigest digest;
        digest.Restart();
        for (const auto& piece : c.before) told(digest, piece);
        digest.Restart();
        for (const auto& piece : c.pieces) told(digest, piece);
        EXPECT_EQ(digest.Finish(), c.digest);
    }
}

TEST(FileHashTest, ADigestIsReadBeforeTheFileIsOpened) {
    TempDir dir;
    const std::string missing = dir.Sub("missing.bin");
    const std::string empty = dir.Write("empty.bin", "");

    const struct {
        const char* name;
        std::string file;
        std::string hash;
        std::optional<HashCheck> check;
        std::string error;
        bool notExist = false;  // the error says that the file is not there
    } cases[] = {
        // A digest that cannot be read fails as such, whatever the file.
        {"unreadable digest, missing file", missing, "md5:abc", std::nullopt, "unsupported hash: \"md5:abc\""},
        // Without a digest there is nothing to check, so the file is never opened.
        {"no digest, missing file", missing, "", HashCheck::Unchecked, ""},
        {"digest, missing file", missing, kAbc, std::nullopt, "open " + missing + ": no such file or directory", true},
        {"digest of an empty file", empty, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         HashCheck::Matched, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = VerifyFileHash(c.file, c.hash);
        if (c.check) {
            ASSERT_TRUE(checked) << checked.error().Message();
            EXPECT_EQ(*checked, *c.check);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().Message(), c.error);
            EXPECT_EQ(IsNotExist(checked.error()), c.notExist);
        }
    }
}

TEST(FileHashTest, AFileLongerThanOneReadIsHashedWhole) {
    TempDir dir;
    // A million times "a" (the long test vector of FIPS 180-2), and the same with one byte more.
    const std::string million = dir.Write("million.bin", std::string(1000000, 'a'));
    const std::string digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    auto matched = VerifyFileHash(million, digest);
    ASSERT_TRUE(matched) << matched.error().Message();
    EXPECT_EQ(*matched, HashCheck::Matched);
    const std::string longer = dir.Write("longer.bin", std::string(1000000, 'a') + "a");
    auto mismatch = VerifyFileHash(longer, digest);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().Message().starts_with("sha256 mismatch: expected " + digest + ", got "))
        << mismatch.error().Message();
}

}  // namespace
}  // namespace launcher::net
