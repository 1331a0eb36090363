// The Linux side of the Windows suites that talk to loopback servers: runs the test program it
// is given (under Wine) and, while it runs, the servers and CAs that the program asks for over
// the control channel (support/remote_test_server.h), and returns the program's exit status.
// The program learns from its environment:
//
//   LAUNCHER_TEST_CA         the shared CA's PEM file, as a Windows path (Wine's Z: drive)
//   LAUNCHER_TEST_CONTROL    the port of the control channel
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fixtures/test_ca.h"
#include "support/remote_test_server.h"
#include "support/test_server.h"

using launcher::testing::Gate;
using launcher::testing::Reply;
using launcher::testing::TestCa;
using launcher::testing::TestServer;
namespace remote = launcher::testing::remote;

namespace {

// Whether both numbers of the certificate's ECDSA signature take the curve's full 32 bytes.
// Wine's crypt32 drops the zero bytes that lead a shorter number when it hands the signature
// to CNG, which then finds a sound signature invalid: about one certificate in 128 made that
// way fails to chain under Wine, while Windows itself takes it.
bool fullSizeSignature(const std::string& file) {
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return false;
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (cert == nullptr) return false;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = signature->data;
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, signature->length);
    bool full = false;
    if (ecdsa != nullptr) {
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(ecdsa, &r, &s);
        full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
        ECDSA_SIG_free(ecdsa);
    }
    X509_free(cert);
    return full;
}

// A CA whose certificate and server certificate Wine checks as Windows would: made again
// until both signatures have full-size numbers.
std::unique_ptr<TestCa> wineReadableCa() {
    for (;;) {
        std::unique_ptr<TestCa> ca = TestCa::Create();
        if (fullSizeSignature(ca->CaFile()) && fullSizeSignature(ca->ServerCertFile())) return ca;
    }
}

// The servers, gates and CAs that the Windows program asked for, by number.
class Control {
public:
    explicit Control(const TestCa& anchor) : m_anchor(anchor) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::perror("control channel");
            std::exit(2);
        }
        m_port = ntohs(address.sin_port);
        m_accepter = std::thread([this] { acceptLoop(); });
    }

    // Ends the accepting loop and waits for the calls under way, which Stop() has let go.
    ~Control() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_accepter.join();
        ::close(m_listener);
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_calls == 0; });
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    int Port() const { return m_port; }

    // Ends the servers (which opens every gate they hold), so that no answer stays blocked.
    void Stop() {
        std::map<std::int64_t, std::shared_ptr<TestServer>> servers;
        {
            std::lock_guard lock(m_mutex);
            servers = m_servers;
        }
        for (auto& [id, server] : servers) server->Stop();
        std::lock_guard lock(m_mutex);
        for (auto& [id, gate] : m_gates) gate->Open();
    }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // the listener was shut down
            }
            {
                std::lock_guard lock(m_mutex);
                ++m_calls;
            }
            // Each call has its connection and thread, so a call that waits holds up no other.
            std::thread([this, fd] {
                serve(fd);
                std::lock_guard lock(m_mutex);
                if (--m_calls == 0) m_idle.notify_all();
            }).detach();
        }
    }

    static bool readAll(int fd, void* data, size_t size) {
        auto* at = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = ::read(fd, at, size);
            if (got <= 0) return false;
            at += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    void serve(int fd) {
        unsigned char header[4];
        nlohmann::json answer;
        if (readAll(fd, header, 4)) {
            std::vector<std::uint8_t> body(remote::FrameLength(header));
            if (readAll(fd, body.data(), body.size())) {
                try {
                    answer = handle(nlohmann::json::from_cbor(body));
                } catch (const std::exception& e) {
                    answer = {{"error", e.what()}};
                }
                const std::string frame = remote::Frame(answer);
                for (size_t sent = 0; sent < frame.size();) {
                    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            }
        }
        ::close(fd);
    }

    std::shared_ptr<TestServer> server(const nlohmann::json& request) {
        std::lock_guard lock(m_mutex);
        return m_servers.at(request.at("id").get<std::int64_t>());
    }

    std::shared_ptr<Gate> gate(std::int64_t id) {
        std::lock_guard lock(m_mutex);
        auto& slot = m_gates[id];
        if (!slot) slot = std::make_shared<Gate>();
        return slot;
    }

    static std::chrono::milliseconds ms(const nlohmann::json& request) {
        return std::chrono::milliseconds(request.at("ms").get<std::int64_t>());
    }

    nlohmann::json handle(const nlohmann::json& request) {
        const std::string op = request.at("op").get<std::string>();
        if (op == "server") {
            const std::int64_t caId = request.at("ca").get<std::int64_t>();
            const TestCa* ca = &m_anchor;
            if (caId != 0) {
                std::lock_guard lock(m_mutex);
                ca = m_cas.at(caId).get();
            }
            auto made = std::make_shared<TestServer>(TestServer::Options{.tls = request.at("tls").get<bool>(),
                                                                         .ca = ca,
                                                                         .workers = request.at("workers").get<int>(),
                                                                         .port = request.value("port", 0)});
            std::lock_guard lock(m_mutex);
            const std::int64_t id = ++m_next;
            m_servers[id] = made;
            return {{"id", id}, {"port", made->Port()}};
        }
        if (op == "set") {
            std::vector<Reply> replies;
            for (const auto& reply : request.at("replies")) {
                replies.push_back(remote::ReplyFromJson(reply, [this](std::int64_t id) { return gate(id); }));
            }
            server(request)->SetSequence(request.at("path").get<std::string>(), std::move(replies));
            return nlohmann::json::object();
        }
        if (op == "requests") {
            auto target = server(request);
            const auto requests = request.contains("path") ? target->RequestsFor(request.at("path").get<std::string>())
                                                           : target->Requests();
            nlohmann::json out = nlohmann::json::array();
            for (const auto& r : requests) out.push_back(remote::RequestJson(r));
            return {{"requests", out}};
        }
        if (op == "count") return {{"count", server(request)->RequestCount()}};
        if (op == "wait-requests") {
            return {{"ok", server(request)->WaitForRequests(request.at("count").get<std::size_t>(), ms(request))}};
        }
        if (op == "wait-clients-read") return {{"ok", server(request)->WaitUntilClientsRead(ms(request))}};
        if (op == "clear") {
            server(request)->ClearRequests();
            return nlohmann::json::object();
        }
        if (op == "stop") {
            server(request)->Stop();
            return nlohmann::json::object();
        }
        if (op == "drop") {
            std::shared_ptr<TestServer> dropped;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_servers.find(request.at("id").get<std::int64_t>());
                if (it != m_servers.end()) {
                    dropped = it->second;
                    m_servers.erase(it);
                }
            }
            // A server waits at its end for the connections that clients keep alive; WinHTTP
            // under Wine keeps them for seconds after its handles have closed. The test goes on
            // meanwhile; the server ends on a thread of its own, which the exit waits for.
            if (dropped) {
                std::lock_guard lock(m_mutex);
                ++m_calls;
                std::thread([this, dropped] {
                    dropped->Stop();
                    std::lock_guard lock(m_mutex);
                    if (--m_calls == 0) m_idle.notify_all();
                }).detach();
            }
            return nlohmann::json::object();
        }
        if (op == "gate-open") {
            gate(request.at("gate").get<std::int64_t>())->Open();
            return nlohmann::json::object();
        }
        if (op == "gate-wait") return {{"ok", gate(request.at("gate").get<std::int64_t>())->WaitReached(ms(request))}};
        if (op == "gate-count") return {{"count", gate(request.at("gate").get<std::int64_t>())->ReachedCount()}};
        if (op == "ca") {
            std::shared_ptr<TestCa> made = wineReadableCa();
            std::lock_guard lock(m_mutex);
            const std::int64_t id = ++m_next;
            m_cas[id] = made;
            return {{"id", id}, {"file", "Z:" + made->CaFile()}};
        }
        if (op == "ca-drop") {
            std::lock_guard lock(m_mutex);
            m_cas.erase(request.at("id").get<std::int64_t>());
            return nlohmann::json::object();
        }
        throw std::runtime_error("unknown request " + op);
    }

    const TestCa& m_anchor;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_accepter;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_calls = 0;
    std::int64_t m_next = 0;
    std::map<std::int64_t, std::shared_ptr<TestServer>> m_servers;
    std::map<std::int64_t, std::shared_ptr<Gate>> m_gates;
    std::map<std::int64_t, std::shared_ptr<TestCa>> m_cas;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: windows_test_server PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    // The CA that the Windows side trusts (LAUNCHER_TEST_CA), in place of the shared one.
    const std::unique_ptr<TestCa> anchor = wineReadableCa();
    ::setenv("LAUNCHER_TEST_CA", ("Z:" + anchor->CaFile()).c_str(), 1);
    Control control(*anchor);
    ::setenv(launcher::testing::remote::kControlPortVariable, std::to_string(control.Port()).c_str(), 1);

    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror("exec");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    control.Stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
