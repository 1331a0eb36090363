// The Linux side of the Windows network suites: runs the loopback HTTPS servers that a Windows
// test program talks to, then runs that program (under Wine) and returns its exit status. The
// program learns where the servers are from its environment:
//
//   LAUNCHER_TEST_HTTPS      https://localhost:<port> of a server with the shared test CA
//   LAUNCHER_TEST_UNTRUSTED  https://localhost:<port> of a server whose CA nobody trusts
//   LAUNCHER_TEST_HTTP       http://localhost:<port>, plain HTTP
//   LAUNCHER_TEST_SILENT     https://localhost:<port> of a port that takes connections and never
//                            says a word (not even its part of the TLS handshake)
//   LAUNCHER_TEST_CA         the shared CA's PEM file, as a Windows path (Wine's Z: drive)
//   LAUNCHER_TEST_CONTROL    the port of the control channel (support/remote_test_server.h)
//
// The routes of the first three are fixed here, so that each request of the Windows network
// suite has a known answer. Suites built from the shared test sources script servers of
// their own through the control channel instead.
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

void script(TestServer& server, const std::string& plainUrl) {
    server.Set("/json", Reply::Json(R"({"ok":true})"));
    server.Set("/missing", Reply::Text("no such thing", 404));
    server.Set("/redirect", Reply::Redirect("/json"));
    server.Set("/redirect-relative/here", Reply::Redirect("../json-again", 307));
    server.Set("/json-again", Reply::Json(R"({"again":true})"));
    server.Set("/redirect-absolute", Reply::Redirect(server.LocalhostUrl() + "/json", 301));
    server.Set("/redirect-to-http", Reply::Redirect(plainUrl + "/json"));
    server.Set("/redirect-loop", Reply::Redirect("/redirect-loop"));
    Reply notModified = Reply::Text("", 304);
    notModified.headers.push_back({"Location", "/json"});
    server.Set("/not-modified", notModified);
    server.Set("/large", Reply::Large(3 * 1024 * 1024 + 17));
    Reply chunked = Reply::Large(200000);
    chunked.chunked = true;
    server.Set("/chunked", chunked);
    Reply shortBody = Reply::Text("0123456789");
    shortBody.declaredLength = 1000;
    server.Set("/short", shortBody);
    Reply held = Reply::Large(4 * 1024 * 1024);
    held.holdAfter = 64 * 1024;
    held.holdGate = std::make_shared<launcher::testing::Gate>();
    server.Set("/held", held);
    // Bodies that never end, behind a redirect or not, and answers that stop: each request to
    // them must end within its bounds. The gate is opened only when the server stops.
    constexpr std::uint64_t endless = 1ull << 50;
    Reply endlessChunked = Reply::Large(endless);
    endlessChunked.chunked = true;
    server.Set("/endless-chunked", endlessChunked);
    for (const bool chunkedRedirect : {true, false}) {
        Reply moved = Reply::Redirect("/json");
        moved.generatedSize = endless;
        moved.chunked = chunkedRedirect;
        server.Set(chunkedRedirect ? "/redirect-endless-chunked" : "/redirect-endless-declared", moved);
    }
    auto never = std::make_shared<launcher::testing::Gate>();
    Reply noHead = Reply::Large(100000);
    noHead.holdBeforeHeaders = never;
    server.Set("/no-head", noHead);
    Reply stalled = Reply::Large(100000);
    stalled.holdAfter = 10;
    stalled.holdGate = never;
    server.Set("/stalled", stalled);
    server.SetHandler("/headers", [](const launcher::testing::RecordedRequest& request) {
        Reply reply = Reply::Text("x-test=" + request.Header("X-Test") + ";if-none-match=" + request.Header("If-None-Match"), 206);
        reply.headers.push_back({"ETag", "\"v1\""});
        reply.headers.push_back({"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"});
        reply.headers.push_back({"Content-Range", "bytes 0-9/100"});
        return reply;
    });
}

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
    TestServer plain(TestServer::Options{.tls = false, .ca = nullptr, .workers = 16});
    plain.Set("/json", Reply::Json(R"({"plain":true})"));
    TestServer https(TestServer::Options{.tls = true, .ca = anchor.get(), .workers = 16});
    script(https, plain.LocalhostUrl());
    const std::unique_ptr<TestCa> stranger = wineReadableCa();
    TestServer untrusted(TestServer::Options{.tls = true, .ca = stranger.get(), .workers = 4});
    untrusted.Set("/json", Reply::Json(R"({"untrusted":true})"));

    ::setenv("LAUNCHER_TEST_HTTPS", https.LocalhostUrl().c_str(), 1);
    ::setenv("LAUNCHER_TEST_UNTRUSTED", untrusted.LocalhostUrl().c_str(), 1);
    ::setenv("LAUNCHER_TEST_HTTP", plain.LocalhostUrl().c_str(), 1);
    // Listens and never accepts: the system completes each connection in the backlog.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in silentAddress{};
    silentAddress.sin_family = AF_INET;
    silentAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t silentLength = sizeof silentAddress;
    if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&silentAddress), sizeof silentAddress) != 0 ||
        ::listen(silent, 16) != 0 ||
        ::getsockname(silent, reinterpret_cast<sockaddr*>(&silentAddress), &silentLength) != 0) {
        std::perror("silent port");
        return 2;
    }
    ::setenv("LAUNCHER_TEST_SILENT", ("https://localhost:" + std::to_string(ntohs(silentAddress.sin_port))).c_str(), 1);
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
    https.Stop();
    untrusted.Stop();
    plain.Stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
