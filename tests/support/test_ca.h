// A throw-away certificate authority and a server certificate it signed (for 127.0.0.1 and
// localhost), made with the openssl command-line tool when a test first needs them.
#pragma once

#include <memory>
#include <string>

namespace launcher::testing {

class TestCa {
public:
    // The process's shared CA, made once and removed when the process ends. Clients that
    // should trust the test servers add CaFile() to their trust anchors.
    static const TestCa& Shared();
    // A CA of its own, unknown to anybody who trusts only Shared(): for refusal tests.
    static std::unique_ptr<TestCa> Create();

    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // PEM file of the CA certificate (the trust anchor).
    const std::string& CaFile() const { return m_caFile; }
    // PEM files of the server certificate (SAN IP:127.0.0.1, DNS:localhost) and its key.
    const std::string& ServerCertFile() const { return m_certFile; }
    const std::string& ServerKeyFile() const { return m_keyFile; }

private:
    TestCa() = default;

    std::string m_dir;
    std::string m_caFile;
    std::string m_certFile;
    std::string m_keyFile;
};

}  // namespace launcher::testing
