/*
 * Decides whether a file's SHA-256 matches the digest the catalogue gives. Both checks first
 * reduce that digest to bare lower-case digits, and VerifyFileHash does so before opening the
 * file, so an empty or unreadable digest costs no reading. It then passes the computed digest to
 * CheckFileHash, which makes the comparison; a digest gathered during a download can go there
 * directly. FileSha256 and DownloadDigest share digestText, so both give the same text form.
 */
#include "net/file_hash.h"

#include <cctype>

#include <fmt/format.h>

#include "core/quote.h"
#include "net/sha256.h"
#include "platform/file.h"

namespace launcher::net {

namespace {

constexpr std::string_view kSha256Prefix = "sha256:";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// may have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Only s is lowered, so the prefix must already be in lower case.
        if (lower(s[i]) != prefix[i]) return false;
    }
    return true;
}

bool isHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The digest the catalogue gives, as 64 lower-case hexadecimal digits; empty when it gives
// none (nothing but white space).
Result<std::string> expectedDigest(std::string_view hash) {
    std::string_view digits = trim(hash);
    if (digits.empty()) return std::string();
    // White space after the prefix is not trimmed: "sha256: " before 64 digits leaves 65
    // characters, which isHex64 refuses.
    if (startsWithIgnoringCase(digits, kSha256Prefix)) digits.remove_prefix(kSha256Prefix.size());
    // A digest that is given but cannot be read must not let the file through unchecked.
    if (!isHex64(digits)) return Fail("unsupported hash: " + Quote(hash));
    std::string expected(digits);
    for (char& c : expected) c = lower(c);
    return expected;
}

std::string digestText(Sha256& sha) {
    std::string digest(kSha256Prefix);
    // Two padded digits per byte (10 gives "0a") turn the 32 bytes into exactly 64 digits.
    for (unsigned char byte : sha.Finish()) digest += fmt::format("{:02x}", byte);
    return digest;
}

}  // namespace

Result<HashCheck> VerifyFileHash(const std::string& file, std::string_view hash) {
    auto expected = expectedDigest(hash);
    if (!expected) return Fail(std::move(expected.error()));
    if (expected->empty()) return HashCheck::Unchecked;
    auto digest = FileSha256(file);
    if (!digest) return Fail(std::move(digest.error()));
    return CheckFileHash(*digest, hash);
}

Result<HashCheck> CheckFileHash(std::string_view actual, std::string_view hash) {
    auto expected = expectedDigest(hash);
    if (!expected) return Fail(std::move(expected.error()));
    if (expected->empty()) return HashCheck::Unchecked;
    // Unlike the catalogue's digest, actual is not lowered, so upper-case digits here would count
    // as a mismatch.
    if (actual.starts_with(kSha256Prefix)) actual.remove_prefix(kSha256Prefix.size());
    if (actual != *expected) return Fail(fmt::format("sha256 mismatch: expected {}, got {}", *expected, actual));
    return HashCheck::Matched;
}

Result<std::string> FileSha256(const std::string& file) {
    auto opened = platform::File::Open(file, platform::OpenMode::Read());
    if (!opened) return Fail(std::move(opened.error()));
    Sha256 sha;
    char buffer[64 * 1024];
    while (true) {
        auto n = opened->Read(buffer, sizeof buffer);
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) break;
        sha.Update(buffer, *n);
    }
    // A file only read from has nothing to lose when its close fails.
    (void)opened->Close();
    return digestText(sha);
}

DownloadDigest::DownloadDigest() : m_sha(std::make_unique<Sha256>()) {}

DownloadDigest::~DownloadDigest() = default;

// A new object is needed because Finish spends the old one; it also drops the bytes of the
// abandoned body.
void DownloadDigest::Restart() { m_sha = std::make_unique<Sha256>(); }

void DownloadDigest::Appended(std::span<const std::byte> bytes) { m_sha->Update(bytes.data(), bytes.size()); }

std::string DownloadDigest::Finish() { return digestText(*m_sha); }

}  // namespace launcher::net
