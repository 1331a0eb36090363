/*
 * Makes a short-lived certificate authority and a server certificate signed by it, by running the
 * openssl program in a new temporary folder. Create runs three commands whose order matters: the
 * last signs the request made by the second with the key and certificate made by the first. The
 * object owns the folder and removes it when destroyed; Shared keeps one such object for the whole
 * process.
 */
#include "support/test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace launcher::testing {

namespace {

// Runs one openssl command; its output goes to a file that the failure message quotes.
void runOpenssl(const std::string& dir, const std::string& args) {
    const std::string logFile = dir + "/openssl.log";
    // The cd lets args name its files relative to the folder.
    const std::string command = "cd '" + dir + "' && openssl " + args + " >'" + logFile + "' 2>&1";
    const int rc = std::system(command.c_str());
    if (rc != 0) {
        std::ifstream in(logFile);
        std::stringstream out;
        out << in.rdbuf();
        throw std::runtime_error("openssl " + args + " failed: " + out.str());
    }
}

}  // namespace

std::unique_ptr<TestCa> TestCa::Create() {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-ca-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");

    std::unique_ptr<TestCa> ca(new TestCa());
    // From here the object owns the folder, so an openssl command that throws below also gets it
    // removed.
    ca->m_dir = pattern;
    ca->m_caFile = pattern + "/ca.pem";
    ca->m_certFile = pattern + "/server.pem";
    ca->m_keyFile = pattern + "/server.key";

    // Elliptic-curve keys are made in milliseconds, which keeps the first test quick.
    const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    runOpenssl(pattern, "req -x509 " + newKey +
                            " -keyout ca.key -out ca.pem -days 3 -subj '/CN=Launcher Test CA'"
                            " -addext basicConstraints=critical,CA:TRUE"
                            " -addext keyUsage=critical,keyCertSign,cRLSign");
    runOpenssl(pattern, "req -new " + newKey + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    {
        // The block closes the stream, so the text is in the file before openssl reads it.
        std::ofstream ext(pattern + "/server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
    }
    // The sum's decimal digits are read as hexadecimal: a remainder of 42 gives 1042, so serial
    // 0x1042.
    runOpenssl(pattern, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 0x" +
                            std::to_string(std::random_device{}() % 100000000 + 1000) +
                            " -days 3 -extfile server.ext -out server.pem");
    return ca;
}

const TestCa& TestCa::Shared() {
    // Made on the first call; if Create throws, the next call tries again.
    static const std::unique_ptr<TestCa> shared = Create();
    return *shared;
}

TestCa::~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

}  // namespace launcher::testing
