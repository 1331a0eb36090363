#include "support/test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include <httplib.h>

#include "fixtures/test_ca.h"

namespace launcher::testing {

// ---------------------------------------------------------------------------------- Gate

void Gate::Open() {
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_cv.notify_all();
}

bool Gate::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool Gate::WaitReached(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_reached > 0; });
}

int Gate::ReachedCount() const {
    std::lock_guard lock(m_mutex);
    return m_reached;
}

void Gate::Pass() {
    std::unique_lock lock(m_mutex);
    ++m_reached;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_open; });
}

// ------------------------------------------------------------------------ RecordedRequest

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return ::strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// ---------------------------------------------------------------------------- TestServer

namespace {

// The accepted socket that carries a request: httplib does not hand it to handlers, so it is
// found among the process's descriptors by its two port numbers.
int socketOf(int serverPort, int remotePort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLen = sizeof(local);
        socklen_t peerLen = sizeof(peer);
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != serverPort) continue;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        if (ntohs(peer.sin_port) == remotePort) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Ends the connection on `fd` at once, with a reset (zero linger time) or an orderly close.
// httplib still owns the descriptor number and will shut it down and close it later, which
// for a real socket would send a FIN before any reset; so the socket is replaced under that
// number by an unconnected one, and closing the original is what the client sees.
void endConnection(int fd, bool reset) {
    if (fd < 0) return;
    if (reset) {
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    }
    const int dummy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dummy < 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    ::dup3(dummy, fd, O_CLOEXEC);
    ::close(dummy);
}

constexpr std::uint64_t kChunk = 64 * 1024;

}  // namespace

struct TestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable requestsChanged;
    std::vector<RecordedRequest> requests;
    struct Script {
        std::vector<Reply> replies;
        std::size_t next = 0;
        std::function<Reply(const RecordedRequest&)> handler;
    };
    std::map<std::string, Script> scripts;
    std::function<Reply(const RecordedRequest&)> fallback;
    std::vector<std::shared_ptr<Gate>> reachedGates;
    bool stopping = false;
    bool stopped = false;

    Reply pick(const RecordedRequest& request) {
        std::function<Reply(const RecordedRequest&)> handler;
        {
            std::lock_guard lock(mutex);
            auto it = scripts.find(request.path);
            if (it != scripts.end()) {
                Script& script = it->second;
                if (script.handler) {
                    handler = script.handler;
                } else {
                    const std::size_t index = std::min(script.next, script.replies.size() - 1);
                    if (script.next < script.replies.size()) ++script.next;
                    return script.replies[index];
                }
            } else if (fallback) {
                handler = fallback;
            }
        }
        if (handler) return handler(request);
        return Reply::Text("not found", 404);
    }

    // Passes a gate unless the server is going away; the server opens every gate it
    // handed a request to when it stops, so no worker stays blocked.
    void pass(const std::shared_ptr<Gate>& gate) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            reachedGates.push_back(gate);
        }
        gate->Pass();
    }

    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        const auto question = req.target.find('?');
        record.path = req.target.substr(0, question);
        record.query = question == std::string::npos ? "" : req.target.substr(question + 1);
        for (const auto& [key, value] : req.headers) {
            // httplib adds these for its own bookkeeping; they were not sent by the client.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
            record.headers.emplace_back(key, value);
        }
        record.body = req.body;
        {
            std::lock_guard lock(mutex);
            requests.push_back(record);
        }
        requestsChanged.notify_all();

        Reply reply = pick(record);
        if (reply.holdBeforeHeaders) pass(reply.holdBeforeHeaders);

        if (reply.dropConnection) {
            // httplib's own write of a response then fails on the stand-in socket, so nothing
            // reaches the client.
            endConnection(socketOf(port, req.remote_port), reply.reset);
            res.status = 500;
            return;
        }

        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) res.set_header(key, value);
        // The HTTP library cuts the body to the request's ranges after this handler, unless
        // the request no longer names any.
        if (reply.ignoreRanges) const_cast<httplib::Request&>(req).ranges.clear();

        const bool generated = reply.generatedSize.has_value();
        const std::uint64_t realSize = generated ? *reply.generatedSize : reply.body.size();
        const bool plain = !generated && !reply.declaredLength && !reply.chunked && !reply.closeAfter &&
                           !reply.holdAfter;
        if (plain) {
            res.set_content(reply.body, reply.contentType);
            return;
        }

        auto body = std::make_shared<const std::string>(std::move(reply.body));
        const std::uint64_t limit = reply.closeAfter ? std::min(realSize, *reply.closeAfter) : realSize;
        const std::uint64_t declared = reply.declaredLength.value_or(realSize);
        const int remotePort = req.remote_port;
        auto held = std::make_shared<bool>(false);
        auto bytes = [body, generated](std::uint64_t from, std::uint64_t count) {
            if (!generated) return body->substr(from, count);
            std::string out(count, '\0');
            for (std::uint64_t i = 0; i < count; ++i) out[i] = PatternByte(from + i);
            return out;
        };
        // Writes the next piece at `offset`; false ends the connection without completing it.
        auto step = [this, bytes, limit, declared, held, remotePort, reply](std::uint64_t offset,
                                                                           httplib::DataSink& sink,
                                                                           bool chunked) -> bool {
            if (reply.holdAfter && reply.holdGate && !*held && offset >= *reply.holdAfter) {
                *held = true;
                pass(reply.holdGate);
                if (isStopping()) return false;
            }
            if (offset >= limit) {
                if (chunked && !reply.closeAfter) {
                    sink.done();
                    return true;
                }
                endConnection(socketOf(port, remotePort), reply.reset);
                return false;
            }
            std::uint64_t count = std::min(kChunk, limit - offset);
            if (reply.holdAfter && !*held && offset < *reply.holdAfter) {
                count = std::min(count, *reply.holdAfter - offset);
            }
            // A declared length below the real size: the rest goes out with the last piece
            // that httplib asks for, so the client receives more than it was told.
            if (!chunked && offset + count >= declared) count = limit - offset;
            const std::string piece = bytes(offset, count);
            return sink.write(piece.data(), piece.size());
        };

        if (reply.chunked) {
            res.set_chunked_content_provider(
                reply.contentType,
                [step](size_t offset, httplib::DataSink& sink) { return step(offset, sink, true); });
        } else {
            res.set_content_provider(
                declared, reply.contentType,
                [step](size_t offset, size_t, httplib::DataSink& sink) { return step(offset, sink, false); });
        }
    }
};

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : m_impl(std::make_unique<Impl>()), m_tls(options.tls) {
    // A client that hangs up mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    if (options.tls) {
        const TestCa& ca = options.ca != nullptr ? *options.ca : TestCa::Shared();
        m_impl->server = std::make_unique<httplib::SSLServer>(ca.ServerCertFile().c_str(), ca.ServerKeyFile().c_str());
    } else {
        m_impl->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *m_impl->server;
    if (!server.is_valid()) throw std::runtime_error("test server: invalid TLS setup");

    const int workers = options.workers;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    // Without this, Nagle's algorithm holds a reply's second write for the client's delayed
    // acknowledgement: 40 ms per response.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    Impl* impl = m_impl.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    m_port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (m_port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1:" + std::to_string(options.port));
    m_impl->port = m_port;
    m_impl->thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only works once the accept loop runs; connections made before then wait in
    // the listen backlog, so this wait is for Stop's sake alone.
    while (!server.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopped) return;
        m_impl->stopped = true;
        m_impl->stopping = true;
        gates = m_impl->reachedGates;
    }
    for (const auto& gate : gates) gate->Open();
    m_impl->server->stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string TestServer::Url() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string TestServer::LocalhostUrl() const {
    return std::string(m_tls ? "https" : "http") + "://localhost:" + std::to_string(m_port);
}

void TestServer::Set(const std::string& path, Reply reply) { SetSequence(path, {std::move(reply)}); }

void TestServer::SetSequence(const std::string& path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("test server: empty reply sequence");
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts[path] = Impl::Script{std::move(replies), 0, nullptr};
}

void TestServer::SetHandler(const std::string& path, std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts[path] = Impl::Script{{}, 0, std::move(handler)};
}

void TestServer::SetFallback(std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->fallback = std::move(handler);
}

std::vector<RecordedRequest> TestServer::Requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<RecordedRequest> TestServer::RequestsFor(const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : m_impl->requests) {
        if (request.path == path) out.push_back(request);
    }
    return out;
}

std::size_t TestServer::RequestCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

bool TestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->requestsChanged.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

bool TestServer::WaitUntilClientsRead(std::chrono::milliseconds timeout) const {
    // Client sockets are the established connections whose remote port is this server's;
    // /proc/net/tcp lists each with its receive queue (hexadecimal, "tx:rx").
    auto allRead = [this] {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column titles
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto colon = remote.find(':');
            if (colon == std::string::npos || state != "01") continue;
            if (std::stoi(remote.substr(colon + 1), nullptr, 16) != m_port) continue;
            const auto split = queues.find(':');
            if (split != std::string::npos && std::stoul(queues.substr(split + 1), nullptr, 16) != 0) return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!allRead()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void TestServer::ClearRequests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

}  // namespace launcher::testing
