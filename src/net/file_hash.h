// Checks a downloaded file against the SHA-256 digest that the catalogue gives for it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/download.h"
#include "net/sha256.h"

namespace launcher::net {

enum class HashCheck {
    Matched,    // the digest was a SHA-256 one and the file matches it
    Unchecked,  // the digest was empty (or only white space); nothing was checked
};

// Reads the digest as 64 hexadecimal digits in either case, alone or after "sha256:" in any
// letter case, with white space around it ignored. An empty digest checks nothing. A digest
// that is there but cannot be read that way (another algorithm, a wrong length, other
// characters) fails with "unsupported hash: <the digest as given, quoted>", and a file whose
// digest differs fails with "sha256 mismatch: expected X, got Y" (both in lower case).
Result<HashCheck> VerifyFileHash(const std::string& file, std::string_view hash);

// The file's SHA-256 digest as "sha256:" and 64 lower-case hexadecimal digits, the form that
// VerifyFileHash reads.
Result<std::string> FileSha256(const std::string& file);

// The same check as VerifyFileHash for a digest already computed (in FileSha256's form), for
// a file whose bytes were hashed as they were written.
Result<HashCheck> CheckFileHash(std::string_view actual, std::string_view hash);

// The SHA-256 digest of a download's file computed as its bytes reach it (DownloadOptions'
// observers), so the file is not read again to be checked: a resumed body goes on with the
// same state, one that starts over starts it afresh.
class DownloadDigest final : public FileObserver {
public:
    DownloadDigest();
    ~DownloadDigest() override;

    void Restart() override;
    void Appended(std::span<const std::byte> bytes) override;
    // The digest of the bytes told since the last Restart, in FileSha256's form; only a
    // Restart may follow.
    std::string Finish();

private:
    std::unique_ptr<Sha256> m_sha;
};

}  // namespace launcher::net
