// Checks a downloaded file against the SHA-256 digest that the catalogue gives for it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher::net {

enum class HashCheck {
    Matched,    // the digest was a SHA-256 one and the file matches it
    Unchecked,  // the digest has another form; nothing was checked
};

// Accepts "sha256:" followed by 64 hexadecimal digits, or the 64 digits alone (either case).
// A file whose digest differs fails with "sha256 mismatch: expected X, got Y".
Result<HashCheck> VerifyFileHash(const std::string& file, std::string_view hash);

}  // namespace launcher::net
