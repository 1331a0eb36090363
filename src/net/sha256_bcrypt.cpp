// SHA-256 on Windows' CNG (BCrypt). The algorithm provider is opened once per process; each
// digest gets a hash object of its own.
#include <windows.h>
#include <bcrypt.h>

#include "net/sha256.h"

namespace launcher::net {

namespace {

BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    return algorithm;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    // Without a provider the digest stays all zero, which matches no file's published digest.
    if (BCRYPT_ALG_HANDLE alg = provider(); alg != nullptr) {
        if (BCryptCreateHash(alg, &m_state->hash, nullptr, 0, nullptr, 0, 0) < 0) m_state->hash = nullptr;
    }
}

Sha256::~Sha256() {
    if (m_state->hash != nullptr) BCryptDestroyHash(m_state->hash);
}

void Sha256::Update(const void* data, std::size_t size) {
    if (m_state->hash == nullptr) return;
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        BCryptHashData(m_state->hash, bytes, part, 0);
        bytes += part;
        size -= part;
    }
}

std::array<unsigned char, 32> Sha256::Finish() {
    std::array<unsigned char, 32> digest{};
    if (m_state->hash != nullptr) BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

}  // namespace launcher::net
