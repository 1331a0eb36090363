// SHA-256 over a stream of bytes, from the platform's own cryptography: OpenSSL on Linux
// (sha256_openssl.cpp), Windows' CNG on Windows (sha256_bcrypt.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace launcher::net {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t size);
    // The digest of everything given so far; the object is spent afterwards.
    std::array<unsigned char, 32> Finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace launcher::net
