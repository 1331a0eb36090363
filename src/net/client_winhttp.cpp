// The WinHTTP backend of the HTTPS client: one exchange with one address (see backend.h);
// WinHTTP follows no redirect, the client does. The server's certificate is checked by WinHTTP
// against the system's store; an extra trust anchor (RequestOptions::caFile) is honoured by
// letting the handshake accept an unknown root and then building the chain ourselves, with the
// anchor as an additional store: the chain passes only when its one fault is an untrusted root
// that is the anchor itself, and the SSL policy (host name included) holds for it. That check
// runs for every request, with or without an anchor, once the connection is made and before the
// request goes out on it (Pending::checkServer), and again when the answer is in.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/backend.h"
#include "net/client.h"
#include "platform/file.h"

namespace launcher::net {

namespace {

// How often a running request looks at its cancellation tokens while it waits on the network.
// The session is asynchronous: a synchronous call blocked on a silent server does not end when
// its handle is closed from another thread (Wine keeps waiting on the socket), so every call
// that waits on the network is started here and its completion awaited with the tokens in view.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);
// WSAETIMEDOUT, without the sockets header.
constexpr DWORD kSocketTimedOut = 10060;

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

struct InternetDeleter {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

struct StoreDeleter {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;

struct CertDeleter {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

struct ChainDeleter {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// The words for WinHTTP's own error codes; Windows keeps them in a message table that not
// every system carries.
std::string describe(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
        case ERROR_WINHTTP_TIMEOUT: return "i/o timeout";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "no such host";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset by peer";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed HTTP response";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "x509: certificate signed by unknown authority";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "x509: certificate is not valid for this host";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "x509: certificate has expired or is not yet valid";
        case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol scheme";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "operation cancelled";
        default: return fmt::format("winhttp error {}", error);
    }
}

// The anchors of a PEM file as a certificate store of their own.
std::optional<Store> loadAnchors(const std::string& caFile) {
    auto text = platform::ReadFile(caFile, 16 * 1024 * 1024);
    if (!text) return std::nullopt;
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) return std::nullopt;
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    int loaded = 0;
    for (size_t at = text->find(begin); at != std::string::npos; at = text->find(begin, at + 1)) {
        const size_t stop = text->find(end, at);
        if (stop == std::string::npos) return std::nullopt;
        const std::string block = text->substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            return std::nullopt;
        }
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                  &size, nullptr, nullptr) ||
            !CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(store.get()), X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_ALWAYS, nullptr)) {
            return std::nullopt;
        }
        ++loaded;
    }
    if (loaded == 0) return std::nullopt;
    return store;
}

// Whether the server's certificate chains to the system's store or to one of the anchors, and
// is valid for the host.
bool trusted(const CERT_CONTEXT* server, HCERTSTORE anchors, const std::wstring& host) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const CERT_CHAIN_CONTEXT* raw = nullptr;
    if (!CertGetCertificateChain(nullptr, server, nullptr, anchors, &para, 0, nullptr, &raw)) return false;
    Chain chain(raw);
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    bool viaAnchor = false;
    if (status == CERT_TRUST_IS_UNTRUSTED_ROOT && anchors != nullptr) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
        const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        for (const CERT_CONTEXT* anchor = CertEnumCertificatesInStore(anchors, nullptr); anchor != nullptr;
             anchor = CertEnumCertificatesInStore(anchors, anchor)) {
            if (CertCompareCertificate(X509_ASN_ENCODING, anchor->pCertInfo, root->pCertInfo)) {
                viaAnchor = true;
                CertFreeCertificateContext(anchor);
                break;
            }
        }
        if (!viaAnchor) return false;
    } else if (status != CERT_TRUST_NO_ERROR) {
        return false;
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = viaAnchor ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result)) return false;
    return result.dwError == 0;
}

// Whether the certificate that the request's connection was made with is one it trusts.
bool serverTrusted(HINTERNET request, HCERTSTORE anchors, const std::wstring& host) {
    const CERT_CONTEXT* raw = nullptr;
    DWORD size = sizeof raw;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) return false;
    Cert server(raw);
    return trusted(server.get(), anchors, host);
}

// The parts of an address that a request needs.
struct Address {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query
};

std::optional<Address> crack(const std::string& url) {
    const std::wstring w = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &parts)) return std::nullopt;
    Address a;
    a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    a.port = parts.nPort;
    a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (a.path.empty()) a.path = L"/";
    if (parts.nScheme != INTERNET_SCHEME_HTTPS || a.host.empty()) return std::nullopt;
    return a;
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

// What WinHTTP's callback hands to the thread that waits on one request. WinHTTP may still be
// working on the request after the transfer gave up on it (a cancelled read stays on the
// socket until the server answers or goes away), so this, the read buffer included, lives
// until the request handle's last callback (HANDLE_CLOSING) as well as while the transfer
// holds it.
struct Pending {
    Pending() : done(CreateEventW(nullptr, FALSE, FALSE, nullptr)), buffer(ChunkSize) {}
    ~Pending() {
        if (done != nullptr) CloseHandle(done);
    }
    void finish(DWORD how, DWORD failure, DWORD count) {
        // A refused server's request has ended; what WinHTTP reports of it after that is not heard.
        if (refused) return;
        status = how;
        error = failure;
        bytes = count;
        SetEvent(done);
    }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Closes the request handle, once, whichever thread comes first: the transfer's, or
    // WinHTTP's when the server's certificate is refused.
    void closeRequest() {
        if (HINTERNET handle = request.exchange(nullptr)) WinHttpCloseHandle(handle);
    }
    // The connection is made and the request is about to go out on it: the server's certificate
    // is checked now, so that no byte of a request reaches a server it does not trust. WinHTTP's
    // own check cannot be relied on for that: with an extra anchor its handshake takes an
    // unknown root, and a connection may be taken again from its pool without a handshake.
    // Closing the request before this callback returns keeps the request from being sent (on
    // Windows; Wine's WinHTTP sends it all the same, see tests/windows/CMakeLists.txt).
    void checkServer(HINTERNET handle) {
        if (serverTrusted(handle, anchors.get(), host)) return;
        status = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
        error = ERROR_WINHTTP_SECURE_INVALID_CA;
        refused = true;
        closeRequest();
        SetEvent(done);
    }

    HANDLE done;  // auto-reset: one completion per call started
    // The request has gone out on a made connection (WinHTTP may report the send complete
    // only once the answer's head is in, as Wine does).
    std::atomic<bool> requestSent{false};
    DWORD status = 0;
    DWORD error = 0;
    DWORD bytes = 0;
    std::vector<std::byte> buffer;
    std::atomic<int> refs{1};
    // The request handle until it is closed.
    std::atomic<HINTERNET> request{nullptr};
    // What the server's certificate is checked against (no anchors: the system's store alone),
    // and whether it was refused.
    Store anchors;
    std::wstring host;
    std::atomic<bool> refused{false};
};

struct PendingRelease {
    void operator()(Pending* pending) const { pending->release(); }
};
using PendingRef = std::unique_ptr<Pending, PendingRelease>;

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* pending = reinterpret_cast<Pending*>(context);
    if (pending == nullptr) return;  // the session and connection handles carry no context
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: pending->finish(status, 0, 0); break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: pending->finish(status, 0, length); break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: pending->finish(status, 0, *static_cast<const DWORD*>(info)); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            pending->finish(status, static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: pending->checkServer(handle); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: pending->requestSent = true; break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: pending->release(); break;
        default: break;
    }
}

// One exchange with one address.
class Exchange {
public:
    Exchange(const std::string& url, const RequestOptions& options, backend::Receiver& receiver)
        : m_url(url), m_options(options), m_receiver(receiver) {}
    ~Exchange() {
        if (m_pending) m_pending->closeRequest();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    std::expected<void, backend::Fault> Run();

private:
    using Outcome = std::expected<void, backend::Fault>;

    static std::unexpected<backend::Fault> fail(backend::Failure failure, std::string detail = {}) {
        return std::unexpected(backend::Fault{failure, std::move(detail)});
    }
    bool cancelled() {
        if (backend::Cancelled(m_options)) m_cancelled = true;
        return m_cancelled;
    }

    // The request handle; null once it is closed.
    HINTERNET request() const { return m_pending->request.load(); }

    // What a call waits for: the connection (sending covers connecting and the handshake, until
    // the request has gone out) or the server's answer (its head, then each piece of its body).
    enum class Wait { Connection, Answer };

    // The session with its callback and time-outs, and the trust anchors.
    Outcome openSession();
    // The connection and the request handle, with its options and headers, for `address`.
    Outcome openRequest(const Address& address);
    // Sends the request and waits for the head of its answer.
    Outcome exchangeHeads();
    // Whether the server's certificate is one the request trusts.
    Outcome checkCertificate(const Address& address);
    // The head of the answer as the receiver hears it.
    backend::Head readHead();
    // The body, piece by piece, into the receiver.
    Outcome readBody(std::int64_t declared);

    // Waits for the call just started on the request; false when a token was cancelled first,
    // or when the call did not complete within its bound (m_timedOut is then set). The caller
    // then closes the request and does not touch it again. WinHTTP's own time-outs are set
    // too, but this wait does not depend on them.
    bool await() {
        Pending& pending = *m_pending;
        const auto bound = m_waiting == Wait::Connection ? m_options.connectTimeout : m_options.stallTimeout;
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (WaitForSingleObject(pending.done, static_cast<DWORD>(kCancelCheck.count())) == WAIT_TIMEOUT) {
            if (cancelled()) return false;
            // Once the request is out, the send waits on the server's answer.
            if (m_waiting == Wait::Connection && pending.requestSent) {
                m_waiting = Wait::Answer;
                deadline = std::chrono::steady_clock::now() + m_options.stallTimeout;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                m_timedOut = true;
                return false;
            }
        }
        return true;
    }
    // Starts a call (`started` is what WinHTTP returned) and waits for it: a failure when the
    // call could not start, did not complete, or completed with an error.
    Outcome complete(BOOL started) {
        // A refused server's request may be closed before its call returns.
        if (!started) return failure(m_pending->refused ? m_pending->error : GetLastError());
        if (!await()) {
            // A call that a token or a bound interrupted: the request is closed and not used again.
            m_pending->closeRequest();
            return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
        }
        if (m_pending->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return failure(m_pending->error);
        return {};
    }

    // The kind of a WinHTTP failure, with its words.
    std::unexpected<backend::Fault> failure(DWORD error) {
        using backend::Failure;
        if (cancelled() || (error == ERROR_WINHTTP_OPERATION_CANCELLED && !m_timedOut)) return fail(Failure::Canceled);
        // Wine reports its own time-outs as the socket's (WSAETIMEDOUT, 10060).
        if (m_timedOut || error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut) {
            return fail(m_waiting == Wait::Connection ? Failure::ConnectTimeout : Failure::Stalled);
        }
        if (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_INVALID_CA ||
            error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID || error == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
            error == ERROR_WINHTTP_SECURE_INVALID_CERT || error == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
            error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
            return fail(Failure::Tls, describe(error));
        }
        return fail(Failure::Network, describe(error));
    }

    const std::string& m_url;
    const RequestOptions& m_options;
    backend::Receiver& m_receiver;
    bool m_cancelled = false;
    // The wait under way, and whether a wait ran past its bound.
    Wait m_waiting = Wait::Connection;
    bool m_timedOut = false;

    std::optional<Store> m_anchors;
    // Let go of in the reverse order: the request (its handle is the callback state's, closed
    // first), then its callback state (which WinHTTP holds on to until the request's last
    // callback), the connection and the session.
    Internet m_session;
    Internet m_connection;
    PendingRef m_pending;
};

Exchange::Outcome Exchange::openSession() {
    if (!m_options.caFile.empty()) {
        m_anchors = loadAnchors(m_options.caFile);
        if (!m_anchors) return fail(backend::Failure::TrustStore);
    }
    // No agent: the request carries no User-Agent, as libcurl's carries none (see backend.h).
    m_session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!m_session) return fail(backend::Failure::Setup, describe(GetLastError()));
    // The connection and request handles take the callback over from the session.
    if (WinHttpSetStatusCallback(m_session.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return fail(backend::Failure::Setup, describe(GetLastError()));
    }
    // The launcher's bounds (see ConnectTimeout): the connection's for resolving and
    // connecting, the stall's for each send and receive. No limit on the whole exchange.
    const auto limit = [](std::chrono::milliseconds bound) { return static_cast<int>(bound.count()); };
    WinHttpSetTimeouts(m_session.get(), limit(m_options.connectTimeout), limit(m_options.connectTimeout),
                       limit(m_options.stallTimeout), limit(m_options.stallTimeout));
    return {};
}

Exchange::Outcome Exchange::openRequest(const Address& address) {
    m_connection.reset(WinHttpConnect(m_session.get(), address.host.c_str(), address.port, 0));
    if (!m_connection) return failure(GetLastError());
    m_pending.reset(new Pending);
    if (m_pending->done == nullptr) return fail(backend::Failure::Setup, describe(GetLastError()));
    if (m_anchors) m_pending->anchors.reset(CertDuplicateStore(static_cast<HCERTSTORE>(m_anchors->get())));
    m_pending->host = address.host;
    const HINTERNET request = WinHttpOpenRequest(m_connection.get(), L"GET", address.path.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (request == nullptr) return failure(GetLastError());
    m_pending->request = request;
    // The request's own reference, given back by its HANDLE_CLOSING callback.
    m_pending->refs.fetch_add(1, std::memory_order_relaxed);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(m_pending.get());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        m_pending->refs.fetch_sub(1, std::memory_order_relaxed);
        return failure(GetLastError());
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (m_anchors) {
        // The chain is checked in checkCertificate, against the system's store and the anchors.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    std::wstring headers;
    for (const std::string& header : m_options.headers) headers += wide(header) + L"\r\n";
    if (!headers.empty()) {
        WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    return {};
}

Exchange::Outcome Exchange::exchangeHeads() {
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(m_pending.get());
    m_waiting = Wait::Connection;
    if (auto sent = complete(WinHttpSendRequest(request(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                WINHTTP_NO_REQUEST_DATA, 0, 0, context));
        !sent) {
        return sent;
    }
    m_waiting = Wait::Answer;
    return complete(WinHttpReceiveResponse(request(), nullptr));
}

// The certificate was checked before the request went out (Pending::checkServer); it is
// checked again with the answer in, so that no answer is taken from a connection that was never
// checked, whatever WinHTTP reported on the way.
Exchange::Outcome Exchange::checkCertificate(const Address& address) {
    if (!serverTrusted(request(), m_anchors ? static_cast<HCERTSTORE>(m_anchors->get()) : nullptr, address.host)) {
        return fail(backend::Failure::Tls, describe(ERROR_WINHTTP_SECURE_INVALID_CA));
    }
    return {};
}

backend::Head Exchange::readHead() {
    const HINTERNET handle = request();
    backend::Head head;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    head.status = static_cast<long>(status);
    head.reason = narrow(queryText(handle, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    if (auto length = queryText(handle, WINHTTP_QUERY_CONTENT_LENGTH); length && !length->empty()) {
        try {
            head.contentLength = std::stoll(narrow(*length));
        } catch (...) {
            head.contentLength = -1;
        }
    }
    head.location = narrow(queryText(handle, WINHTTP_QUERY_LOCATION).value_or(L""));
    head.etag = narrow(queryText(handle, WINHTTP_QUERY_ETAG).value_or(L""));
    head.lastModified = narrow(queryText(handle, WINHTTP_QUERY_LAST_MODIFIED).value_or(L""));
    head.contentRange = narrow(queryText(handle, WINHTTP_QUERY_CONTENT_RANGE).value_or(L""));
    return head;
}

// The body is read as it arrives: WinHTTP says how much it holds (waiting, within the stall
// bound, until it holds something or the body ends), and exactly that much is read, a buffer at
// a time. A read of more than it holds would wait for the rest, keeping what did arrive from
// the receiver while the server is silent, and lose it if the wait ran past the bound.
Exchange::Outcome Exchange::readBody(std::int64_t declared) {
    std::uint64_t received = 0;
    while (true) {
        if (cancelled()) return fail(backend::Failure::Canceled);
        if (auto available = complete(WinHttpQueryDataAvailable(request(), nullptr)); !available) return available;
        DWORD held = m_pending->bytes;
        if (held == 0) break;
        while (held > 0) {
            if (cancelled()) return fail(backend::Failure::Canceled);
            // The buffer is the pending state's: WinHTTP may fill it after an interruption.
            std::vector<std::byte>& buffer = m_pending->buffer;
            const DWORD asked = std::min(held, static_cast<DWORD>(buffer.size()));
            if (auto read = complete(WinHttpReadData(request(), buffer.data(), asked, nullptr)); !read) return read;
            const DWORD got = m_pending->bytes;
            if (got == 0) break;
            held -= std::min(held, got);
            received += got;
            if (!m_receiver.Write(std::span(buffer.data(), got))) return fail(backend::Failure::Stopped);
        }
        // All that the connection held has been handed over.
        if (!m_receiver.CaughtUp()) return fail(backend::Failure::Stopped);
    }
    // WinHTTP reports a body that ends before its declared length as a plain end.
    if (declared >= 0 && received < static_cast<std::uint64_t>(declared)) return fail(backend::Failure::ShortBody);
    return {};
}

std::expected<void, backend::Fault> Exchange::Run() {
    const auto address = crack(m_url);
    if (!address) return fail(backend::Failure::BadAddress, "invalid URL");
    if (auto opened = openSession(); !opened) return opened;
    // An ended request sends nothing.
    if (cancelled()) return fail(backend::Failure::Canceled);
    if (auto opened = openRequest(*address); !opened) return opened;
    if (auto answered = exchangeHeads(); !answered) return answered;
    if (auto checked = checkCertificate(*address); !checked) return checked;

    const backend::Head head = readHead();
    const auto body = m_receiver.Begin(head);
    if (!body) return fail(backend::Failure::Stopped);
    // A redirect's body is never read: the request is closed with it unread.
    if (*body == backend::Body::Skip) return {};
    return readBody(head.contentLength);
}

}  // namespace

namespace backend {

std::expected<void, Fault> Perform(const std::string& url, const RequestOptions& options, Receiver& receiver) {
    return Exchange(url, options, receiver).Run();
}

}  // namespace backend

}  // namespace launcher::net
