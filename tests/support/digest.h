// The SHA-256 digest of some bytes in lower-case hex, as the catalogue writes a file's hash.
// OpenSSL computes it on Linux (digest_openssl.cpp), CNG on Windows (digest_windows.cpp).
#pragma once

#include <string>

namespace launcher::testing {

std::string Sha256Hex(const std::string& data);

}  // namespace launcher::testing
