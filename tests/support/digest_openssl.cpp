/*
 * Hashes a string with one OpenSSL call and spells the digest in lower-case hex.
 */
#include <openssl/evp.h>

#include "support/digest.h"

namespace launcher::testing {

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: 0x0a gives "0", then "a", so leading zeros stay.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace launcher::testing
