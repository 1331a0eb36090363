// A loopback HTTPS (or plain HTTP) server for tests: it answers each path with scripted
// replies and keeps a log of the requests it received, so a test can check the exact URL.
//
//   TestServer server;                                  // HTTPS on 127.0.0.1, ephemeral port
//   server.Set("/v2/apps/public/x", Reply::Json(R"({"data":{}})"));
//   ... client trusts TestCa::Shared().CaFile() and fetches server.Url() + "/v2/apps/public/x"
//   EXPECT_EQ(server.Requests().at(0).query, "platform=Win64");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/constants.h"

namespace launcher::testing {

class TestCa;

// A point where a reply stops until the test opens it. Reached() tells the test that a
// request got there, so it can act (cancel, check progress) while the transfer is held.
class Gate {
public:
    void Open();
    bool IsOpen() const;
    // Waits until some request has reached the gate; false when the deadline passed first.
    bool WaitReached(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int ReachedCount() const;

    // Used by the server: records the arrival, then blocks until Open() (the server opens
    // every gate it reached when it stops).
    void Pass();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_open = false;
    int m_reached = 0;
};

// One scripted answer.
struct Reply {
    int status = 200;
    // Extra headers, sent as given ("Location", "Content-Type" ...).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "application/json";
    // The body, sent as it is ...
    std::string body;
    // ... or, when set, a body of this many bytes generated on the fly (PatternByte), for
    // downloads too big to keep in memory.
    std::optional<std::uint64_t> generatedSize;
    // Content-Length to declare instead of the real size (the real bytes are still sent,
    // up to closeAfter). With a declared length above the real size the connection is
    // closed after the real bytes, so the client sees a short body.
    std::optional<std::uint64_t> declaredLength;
    // No Content-Length at all: chunked transfer encoding.
    bool chunked = false;
    // Close the connection after this many body bytes (headers already sent).
    std::optional<std::uint64_t> closeAfter;
    // With closeAfter or dropConnection: end with a TCP reset instead of an orderly close.
    bool reset = false;
    // Close the connection without sending any response at all.
    bool dropConnection = false;
    // The server answers a request with a Range header by cutting a 200 or 206 reply's body to
    // that range (with Content-Range), as servers with range support do; with this set it
    // sends the reply's whole body as a server without range support would.
    bool ignoreRanges = false;
    // Stop before sending anything until the gate opens.
    std::shared_ptr<Gate> holdBeforeHeaders;
    // Stop after holdAfter body bytes until the gate opens (needs holdGate).
    std::optional<std::uint64_t> holdAfter;
    std::shared_ptr<Gate> holdGate;

    static Reply Json(std::string body, int status = 200);
    static Reply Text(std::string body, int status = 200);
    static Reply Redirect(std::string location, int status = 302);
    // A generated body of `size` bytes with a Content-Length.
    static Reply Large(std::uint64_t size);
};

// Byte `offset` of every generated body, so a test can check what it downloaded.
char PatternByte(std::uint64_t offset);
std::string PatternBody(std::uint64_t size);

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target before "?", not decoded
    std::string query;   // target after "?", not decoded ("" when none)
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;

    // First value of a header (case-insensitive name), "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class TestServer {
public:
    struct Options {
        bool tls = true;                  // false: plain HTTP
        const TestCa* ca = nullptr;       // signs the server certificate; default TestCa::Shared()
        int workers = 16;                 // concurrent connections served
        int port = 0;                     // 0: a port of the system's choosing
    };

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return m_port; }
    // "https://127.0.0.1:<port>" (or "http://..."), without a trailing slash.
    std::string Url() const;
    // The same with "localhost" as the host.
    std::string LocalhostUrl() const;
    // Url() followed by the catalogue's "/v2": the base URL that catalogue clients of this
    // server are given.
    std::string ApiBaseUrl() const { return Url() + kApiRoot; }

    // Every request for `path` (exact, without the query) gets this reply.
    void Set(const std::string& path, Reply reply);
    // Requests for `path` get the replies in order; the last one repeats.
    void SetSequence(const std::string& path, std::vector<Reply> replies);
    // Requests for `path` get whatever the function returns (called on a server thread).
    void SetHandler(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
    // Unscripted paths get 404 "not found" unless a fallback is set.
    void SetFallback(std::function<Reply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
    std::size_t RequestCount() const;
    // Waits until at least `count` requests have arrived; false when the deadline passed.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void ClearRequests();

    // Waits until every client connected to this server has read all the bytes the server
    // sent so far (the kernel's receive queues of those connections are empty), so that a test
    // can act knowing the client has seen, for example, the headers of a held reply.
    bool WaitUntilClientsRead(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops listening and ends every held reply; the destructor does this too.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
    bool m_tls = true;
};

}  // namespace launcher::testing
