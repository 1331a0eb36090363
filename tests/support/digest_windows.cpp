/*
 * Hashes a string through CNG: opens the SHA-256 provider, feeds one hash object, releases both
 * and writes the digest as hex.
 */
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "support/digest.h"

namespace launcher::testing {

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[32];
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first status other than 0, which leaves any handle not yet made null
    // for the checks below.
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                               static_cast<ULONG>(data.size()), 0) == 0 &&
                BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    // Released before the throw, so a failure leaks neither handle.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) throw std::runtime_error("SHA-256 through CNG failed");
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace launcher::testing
