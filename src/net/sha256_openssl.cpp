// SHA-256 on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "net/sha256.h"

namespace launcher::net {

// Hashes data fed in pieces: the constructor starts one OpenSSL context, Update adds bytes to it
// in call order, and Finish turns it into the digest.
struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : m_state(std::make_unique<State>()) { EVP_DigestInit_ex(m_state->md.get(), EVP_sha256(), nullptr); }

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) { EVP_DigestUpdate(m_state->md.get(), data, size); }

// Finalises the context and does not start it again, so call it once, after the last Update.
std::array<unsigned char, 32> Sha256::Finish() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->md.get(), digest.data(), &length);
    return digest;
}

}  // namespace launcher::net
