// The test servers and CAs of the Windows build. The shared suites script TestServer as they do
// on Linux; here each call goes over the control channel to the native windows_test_server,
// which runs the real loopback servers on the Linux side (support/remote_test_server.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "fixtures/test_ca.h"
#include "support/remote_test_server.h"
#include "support/test_server.h"

namespace launcher::testing {

namespace {

// Read anew for each call. The variable must be in the environment before the first server, CA or
// numbered gate is used.
int controlPort() {
    const char* value = std::getenv(remote::kControlPortVariable);
    if (value == nullptr) throw std::runtime_error("test servers need windows_test_server (no LAUNCHER_TEST_CONTROL)");
    return std::atoi(value);
}

// A send may take only part of the bytes, so the loop goes on from where the last one stopped.
void sendAll(SOCKET s, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const int n = ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) throw std::runtime_error("control channel: send failed");
        sent += static_cast<size_t>(n);
    }
}

// TCP may deliver the answer in pieces, so this reads until exactly `size` bytes are in. A recv of
// 0 means that the peer closed early, which is an error here too.
void receiveAll(SOCKET s, void* data, size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const int n = ::recv(s, at, static_cast<int>(size), 0);
        if (n <= 0) throw std::runtime_error("control channel: the native side hung up");
        at += n;
        size -= static_cast<size_t>(n);
    }
}

// One call: a connection of its own, the request, the answer.
nlohmann::json call(const nlohmann::json& request) {
    // A function-local static is initialised once even when several threads make the first call
    // together, so Winsock starts once for the process.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("control channel: WSAStartup failed");
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("control channel: no socket");
    // Closes the socket on every way out, including the throws below.
    struct Closer {
        SOCKET s;
        ~Closer() { ::closesocket(s); }
    } closer{s};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(controlPort()));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("control channel: cannot connect");
    }
    sendAll(s, remote::Frame(request));
    unsigned char header[4];
    receiveAll(s, header, 4);
    // The header gives the length of the document: bytes 2C 01 00 00 mean 0x012C, so 300 bytes
    // follow.
    std::vector<std::uint8_t> body(remote::FrameLength(header));
    receiveAll(s, body.data(), body.size());
    nlohmann::json answer = nlohmann::json::from_cbor(body);
    // A failed request becomes an exception that names its op, so callers can read the fields of
    // an answer without checking for an error first.
    if (answer.contains("error")) {
        throw std::runtime_error("control channel: " + request.at("op").get<std::string>() + ": " +
                                 answer.at("error").get<std::string>());
    }
    return answer;
}

// The numbers of the gates that replies have carried to the native side. A gate that was never
// sent is a local one, as on Linux, that no request can reach.
std::mutex gatesMutex;
// Keyed by address, with a weak pointer beside each number. The map does not keep a gate alive,
// and an expired pointer shows that the address has been given up.
std::map<const Gate*, std::pair<std::weak_ptr<Gate>, std::int64_t>> gateNumbers;
std::int64_t lastGate = 0;

// Gives a gate its number when a reply first carries it, and the same number from then on. Numbers
// start at 1 and are not used again, so a new gate at an old address is not taken for the earlier
// one.
std::int64_t numberOf(const std::shared_ptr<Gate>& gate) {
    std::lock_guard lock(gatesMutex);
    auto it = gateNumbers.find(gate.get());
    // An entry whose gate has gone belongs to an earlier gate at the same address.
    if (it == gateNumbers.end() || it->second.first.expired()) {
        it = gateNumbers.insert_or_assign(gate.get(), std::make_pair(std::weak_ptr<Gate>(gate), ++lastGate)).first;
        // A gate opened before it had a number told the native side nothing, so that is made up
        // for here. If Open runs at the same moment, either this sees m_open set or Open, which
        // looks the number up afterwards, finds it.
        if (gate->IsOpen()) call({{"op", "gate-open"}, {"gate", it->second.second}});
    }
    return it->second.second;
}

std::optional<std::int64_t> knownNumber(const Gate* gate) {
    std::lock_guard lock(gatesMutex);
    auto it = gateNumbers.find(gate);
    if (it == gateNumbers.end() || it->second.first.expired()) return std::nullopt;
    return it->second.second;
}

// Which CA each TestCa made here is on the native side; the shared one is 0.
std::mutex casMutex;
// Entries are made by TestCa::Create and removed by the destructor. The shared CA has none.
std::map<const TestCa*, std::int64_t> caNumbers;

}  // namespace

// ---------------------------------------------------------------------------------- Gate

void Gate::Open() {
    {
        // Released before knownNumber takes gatesMutex. numberOf holds gatesMutex while IsOpen
        // takes this lock, so holding both here in the opposite order could deadlock.
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_cv.notify_all();
    if (auto number = knownNumber(this)) call({{"op", "gate-open"}, {"gate", *number}});
}

bool Gate::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool Gate::WaitReached(std::chrono::milliseconds timeout) const {
    // Requests reach a numbered gate on the native side, so the wait happens there and this call
    // blocks until the answer comes. A gate without a number waits on its local count.
    if (auto number = knownNumber(this)) {
        return call({{"op", "gate-wait"}, {"gate", *number}, {"ms", timeout.count()}}).at("ok").get<bool>();
    }
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_reached > 0; });
}

int Gate::ReachedCount() const {
    // The two counts are not added: a numbered gate reports the native count alone.
    if (auto number = knownNumber(this)) return call({{"op", "gate-count"}, {"gate", *number}}).at("count").get<int>();
    std::lock_guard lock(m_mutex);
    return m_reached;
}

void Gate::Pass() {
    std::unique_lock lock(m_mutex);
    // The arrival is counted and announced before blocking, so that a test can wait for it and
    // then open the gate. With the gate already open the call still counts but returns at once.
    ++m_reached;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_open; });
}

// ------------------------------------------------------------------------ RecordedRequest

namespace {
bool sameName(const std::string& a, const std::string& b) {
    // Header names compare without case. The casts matter because tolower is undefined for a
    // negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// The first match wins. A missing header and an empty one both give "", and HasHeader tells them
// apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

// ---------------------------------------------------------------------------- TestServer

struct TestServer::Impl {
    // The number by which the native side knows this server; each later request carries it.
    std::int64_t id = 0;
    bool stopped = false;
};

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : m_impl(std::make_unique<Impl>()), m_tls(options.tls) {
    std::int64_t ca = 0;
    // No CA and the shared CA both travel as 0. Any other must come from TestCa::Create and still
    // be alive, or at() throws.
    if (options.ca != nullptr && options.ca != &TestCa::Shared()) {
        std::lock_guard lock(casMutex);
        ca = caNumbers.at(options.ca);
    }
    const nlohmann::json made =
        call({{"op", "server"}, {"tls", options.tls}, {"ca", ca}, {"workers", options.workers}, {"port", options.port}});
    m_impl->id = made.at("id").get<std::int64_t>();
    // The port in the answer is the one in use, which matters when 0 was asked for and the system
    // chose.
    m_port = made.at("port").get<int>();
}

// Sent even after Stop, since stopping and dropping are separate requests. An exception must not
// leave a destructor, so a failed call is swallowed.
TestServer::~TestServer() {
    try {
        call({{"op", "drop"}, {"id", m_impl->id}});
    } catch (const std::exception&) {
        // The native side has gone; its servers went with it.
    }
}

void TestServer::Stop() {
    if (m_impl->stopped) return;
    // Set before the call, so a second Stop sends nothing even if the first one threw.
    m_impl->stopped = true;
    call({{"op", "stop"}, {"id", m_impl->id}});
}

// Wine checks a certificate's host name only against DNS names, so the Windows build's clients
// reach the servers as localhost (their certificates name both).
std::string TestServer::Url() const { return LocalhostUrl(); }

std::string TestServer::LocalhostUrl() const {
    return std::string(m_tls ? "https" : "http") + "://localhost:" + std::to_string(m_port);
}

void TestServer::Set(const std::string& path, Reply reply) { SetSequence(path, {std::move(reply)}); }

void TestServer::SetSequence(const std::string& path, std::vector<Reply> replies) {
    nlohmann::json list = nlohmann::json::array();
    // Numbering a gate may make a call of its own, which finishes before "set" is sent. A gate
    // that is already open is therefore open on the native side before any reply that holds at it
    // arrives.
    for (const Reply& reply : replies) list.push_back(remote::ReplyJson(reply, numberOf));
    call({{"op", "set"}, {"id", m_impl->id}, {"path", path}, {"replies", list}});
}

void TestServer::SetHandler(const std::string&, std::function<Reply(const RecordedRequest&)>) {
    // A function cannot travel over the control channel, so a suite that needs a handler fails at
    // once with this message.
    throw std::logic_error("TestServer::SetHandler: the Windows build's servers answer with scripted replies only");
}

void TestServer::SetFallback(std::function<Reply(const RecordedRequest&)>) {
    throw std::logic_error("TestServer::SetFallback: the Windows build's servers answer with scripted replies only");
}

namespace {
// Rebuilds the requests in the order of the answer. The result is a copy from the moment of the
// call, and later requests do not appear in it.
std::vector<RecordedRequest> requestsOf(const nlohmann::json& answer) {
    std::vector<RecordedRequest> out;
    for (const auto& r : answer.at("requests")) out.push_back(remote::RequestFromJson(r));
    return out;
}
}  // namespace

std::vector<RecordedRequest> TestServer::Requests() const {
    return requestsOf(call({{"op", "requests"}, {"id", m_impl->id}}));
}

std::vector<RecordedRequest> TestServer::RequestsFor(const std::string& path) const {
    return requestsOf(call({{"op", "requests"}, {"id", m_impl->id}, {"path", path}}));
}

std::size_t TestServer::RequestCount() const {
    return call({{"op", "count"}, {"id", m_impl->id}}).at("count").get<std::size_t>();
}

bool TestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    // The native side does the waiting, so this thread sits in recv until the count is reached or
    // the time is up.
    return call({{"op", "wait-requests"}, {"id", m_impl->id}, {"count", count}, {"ms", timeout.count()}}).at("ok").get<bool>();
}

bool TestServer::WaitUntilClientsRead(std::chrono::milliseconds timeout) const {
    return call({{"op", "wait-clients-read"}, {"id", m_impl->id}, {"ms", timeout.count()}}).at("ok").get<bool>();
}

void TestServer::ClearRequests() { call({{"op", "clear"}, {"id", m_impl->id}}); }

// -------------------------------------------------------------------------------- TestCa

const TestCa& TestCa::Shared() {
    // The object is never deleted, so its destructor does not run at exit. If the variable is
    // missing the initialiser throws, the static stays unset and the next call tries again.
    static const TestCa* const shared = [] {
        const char* file = std::getenv("LAUNCHER_TEST_CA");
        if (file == nullptr) throw std::runtime_error("the shared test CA needs windows_test_server (no LAUNCHER_TEST_CA)");
        auto* ca = new TestCa();
        ca->m_caFile = file;
        return ca;
    }();
    return *shared;
}

std::unique_ptr<TestCa> TestCa::Create() {
    const nlohmann::json made = call({{"op", "ca"}});
    std::unique_ptr<TestCa> ca(new TestCa());
    ca->m_caFile = made.at("file").get<std::string>();
    std::lock_guard lock(casMutex);
    // The address serves as the key, and it stays the same when the unique_ptr is moved.
    // TestServer's constructor looks the number up by it.
    caNumbers[ca.get()] = made.at("id").get<std::int64_t>();
    return ca;
}

TestCa::~TestCa() {
    std::int64_t number = 0;
    {
        std::lock_guard lock(casMutex);
        auto it = caNumbers.find(this);
        // The shared CA, or one whose Create failed before the number was stored, has nothing to
        // drop.
        if (it == caNumbers.end()) return;
        number = it->second;
        // Erased so that a later TestCa at this address cannot pick up the old number. The lock
        // ends before the call, so other threads do not wait on the network for it.
        caNumbers.erase(it);
    }
    try {
        call({{"op", "ca-drop"}, {"id", number}});
    } catch (const std::exception&) {
    }
}

}  // namespace launcher::testing
