#include "net/file_hash.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "platform/file.h"

namespace launcher::net {

namespace {

bool isHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

Result<HashCheck> VerifyFileHash(const std::string& file, std::string_view hash) {
    std::string_view digits = hash;
    if (digits.size() > 7 && std::string_view(digits.substr(0, 7)) == "sha256:") digits.remove_prefix(7);
    if (!isHex64(digits)) return HashCheck::Unchecked;
    std::string expected(digits);
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto opened = platform::File::Open(file, platform::OpenMode::Read());
    if (!opened) return Fail(std::move(opened.error()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    char buffer[64 * 1024];
    while (true) {
        auto n = opened->Read(buffer, sizeof buffer);
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) break;
        EVP_DigestUpdate(md.get(), buffer, *n);
    }
    // A file only read from has nothing to lose when its close fails.
    (void)opened->Close();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    std::string actual;
    for (unsigned int i = 0; i < len; ++i) actual += fmt::format("{:02x}", digest[i]);
    if (actual != expected) return Fail(fmt::format("sha256 mismatch: expected {}, got {}", expected, actual));
    return HashCheck::Matched;
}

}  // namespace launcher::net
