// The WinHTTP backend of the HTTPS client. Redirects are followed here rather than by WinHTTP,
// so that the launcher's one redirect rule (IsFollowedRedirect) and its HTTPS-only rule hold
// for every hop. The server's certificate is checked by WinHTTP against the system's store; an
// extra trust anchor (RequestOptions::caFile) is honoured by letting the handshake accept an
// unknown root and then building the chain ourselves, with the anchor as an additional store:
// the chain passes only when its one fault is an untrusted root that is the anchor itself, and
// the SSL policy (host name included) holds for it. Every response's chain is checked that way,
// with or without an anchor.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/quote.h"
#include "net/client.h"
#include "net/status_text.h"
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

// The parts of an address that a request needs.
struct Address {
    std::wstring scheme;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query
    bool https = false;
};

std::optional<Address> crack(const std::string& url) {
    const std::wstring w = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &parts)) return std::nullopt;
    Address a;
    a.scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    a.port = parts.nPort;
    a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (a.path.empty()) a.path = L"/";
    a.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (a.host.empty()) return std::nullopt;
    return a;
}

std::string schemeOf(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// A path with its "." and ".." segments taken out, as a browser resolves a relative Location.
std::string removeDotSegments(const std::string& path) {
    std::vector<std::string> kept;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        const bool last = end == path.size();
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (segment == ".") {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& segment : kept) out += "/" + segment;
    return out.empty() ? "/" : out;
}

// A Location resolved against the address that sent it (absolute, scheme-relative,
// host-relative or relative to the current folder).
std::string resolve(const std::string& base, const std::string& location) {
    const size_t scheme = location.find("://");
    const size_t firstSlash = location.find('/');
    if (scheme != std::string::npos && (firstSlash == std::string::npos || scheme < firstSlash)) return location;
    const size_t baseScheme = base.find("://");
    const size_t hostEnd = base.find_first_of("/?#", baseScheme + 3);
    const std::string origin = base.substr(0, hostEnd);
    if (location.starts_with("//")) return base.substr(0, baseScheme + 1) + location;
    std::string basePath = hostEnd == std::string::npos ? "/" : base.substr(hostEnd);
    basePath = basePath.substr(0, basePath.find_first_of("?#"));
    if (basePath.empty() || basePath.front() != '/') basePath = "/" + basePath;
    if (location.starts_with("?")) return origin + basePath + location;
    const size_t query = location.find_first_of("?#");
    const std::string locationPath = location.substr(0, query);
    const std::string rest = query == std::string::npos ? "" : location.substr(query);
    const std::string joined =
        locationPath.starts_with("/") ? locationPath : basePath.substr(0, basePath.rfind('/') + 1) + locationPath;
    return origin + removeDotSegments(joined) + rest;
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
        status = how;
        error = failure;
        bytes = count;
        SetEvent(done);
    }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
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
};

struct PendingRelease {
    void operator()(Pending* pending) const { pending->release(); }
};
using PendingRef = std::unique_ptr<Pending, PendingRelease>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* pending = reinterpret_cast<Pending*>(context);
    if (pending == nullptr) return;  // the session and connection handles carry no context
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: pending->finish(status, 0, 0); break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: pending->finish(status, 0, length); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            pending->finish(status, static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: pending->requestSent = true; break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: pending->release(); break;
        default: break;
    }
}

// One request from its first address to its final response.
class Transfer {
public:
    Transfer(const std::string& url, const RequestOptions& options, BodySink& sink)
        : m_url(url), m_options(options), m_sink(sink) {}

    std::expected<ResponseHead, RequestFailure> Run();

private:
    bool cancelled() {
        for (const CancelToken* token : m_options.cancel) {
            if (token != nullptr && token->IsCancelled()) m_cancelled = true;
        }
        return m_cancelled;
    }

    // What a call waits for: the connection (sending covers connecting and the handshake, until
    // the request has gone out) or the server's answer (its head, then each piece of its body).
    enum class Wait { Connection, Answer };

    // Waits for the call just started on the request; false when a token was cancelled first,
    // or when the call did not complete within its bound (m_timedOut is then set). The caller
    // then closes the request and does not touch it again. WinHTTP's own time-outs are set
    // too, but this wait does not depend on them.
    bool await(Pending& pending) {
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

    Error reason(DWORD error) {
        if (cancelled() || (error == ERROR_WINHTTP_OPERATION_CANCELLED && !m_timedOut)) {
            return Error("context canceled", ErrorCode::Canceled);
        }
        // Wine reports its own time-outs as the socket's (WSAETIMEDOUT, 10060).
        if (m_timedOut || error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut) {
            return Error(m_waiting == Wait::Connection ? ConnectTimeoutText(m_options.connectTimeout)
                                                       : StallTimeoutText(m_options.stallTimeout),
                         ErrorCode::TimedOut);
        }
        if (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_INVALID_CA ||
            error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID || error == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
            error == ERROR_WINHTTP_SECURE_INVALID_CERT || error == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
            error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
            return Error(describe(error), ErrorCode::Tls);
        }
        return Error(describe(error));
    }
    std::unexpected<RequestFailure> fail(RequestStage stage, Error cause) const {
        return std::unexpected(RequestFailure{stage, std::move(cause), false});
    }
    std::unexpected<RequestFailure> failSend(const Error& cause, bool trustFailed = false) const {
        return std::unexpected(RequestFailure{
            RequestStage::Send, Error("Get " + Quote(m_current) + ": " + cause.Message(), cause.Code()), trustFailed});
    }

    const std::string& m_url;
    const RequestOptions& m_options;
    BodySink& m_sink;
    std::string m_current;
    bool m_cancelled = false;
    // The wait under way, and whether a wait ran past its bound.
    Wait m_waiting = Wait::Connection;
    bool m_timedOut = false;

    // Closed after the request (a local of Run), connection first.
    Internet m_session;
    Internet m_connection;
};

std::expected<ResponseHead, RequestFailure> Transfer::Run() {
    m_current = m_url;
    if (!crack(m_url)) return fail(RequestStage::Create, Error(fmt::format("parse {}: invalid URL", Quote(m_url))));

    std::optional<Store> anchors;
    if (!m_options.caFile.empty()) {
        anchors = loadAnchors(m_options.caFile);
        if (!anchors) {
            return failSend(Error("cannot load certificate authority file " + Quote(m_options.caFile), ErrorCode::Tls), true);
        }
    }
    // An ended request sends nothing.
    if (cancelled()) return failSend(reason(ERROR_WINHTTP_OPERATION_CANCELLED));

    m_session.reset(WinHttpOpen(L"launcher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!m_session) return fail(RequestStage::Create, Error(describe(GetLastError())));
    // The connection and request handles take the callback over from the session.
    if (WinHttpSetStatusCallback(m_session.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return fail(RequestStage::Create, Error(describe(GetLastError())));
    }
    // The launcher's bounds (see ConnectTimeout): the connection's for resolving and
    // connecting, the stall's for each send and receive. No limit on the whole exchange.
    const auto limit = [](std::chrono::milliseconds bound) { return static_cast<int>(bound.count()); };
    WinHttpSetTimeouts(m_session.get(), limit(m_options.connectTimeout), limit(m_options.connectTimeout),
                       limit(m_options.stallTimeout), limit(m_options.stallTimeout));

    std::wstring headers;
    for (const std::string& header : m_options.headers) headers += wide(header) + L"\r\n";

    for (int followed = 0;; ++followed) {
        // HTTPS and nothing else, for the address and for every redirect.
        const std::string scheme = schemeOf(m_current);
        if (scheme != "https") return failSend(Error(fmt::format("unsupported protocol scheme {}", Quote(scheme))));
        const auto address = crack(m_current);
        if (!address) return failSend(Error(fmt::format("parse {}: invalid URL", Quote(m_current))));

        m_connection.reset(WinHttpConnect(m_session.get(), address->host.c_str(), address->port, 0));
        if (!m_connection) return failSend(reason(GetLastError()));
        PendingRef pending(new Pending);
        if (pending->done == nullptr) return fail(RequestStage::Create, Error(describe(GetLastError())));
        // Declared after pending, so closed before this thread lets go of it.
        Internet requestHandle(WinHttpOpenRequest(m_connection.get(), L"GET", address->path.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  WINHTTP_FLAG_SECURE));
        if (!requestHandle) return failSend(reason(GetLastError()));
        const HINTERNET request = requestHandle.get();
        // The request's own reference, given back by its HANDLE_CLOSING callback.
        pending->refs.fetch_add(1, std::memory_order_relaxed);
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(pending.get());
        if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            pending->refs.fetch_sub(1, std::memory_order_relaxed);
            return failSend(reason(GetLastError()));
        }
        // Ends a call that a token interrupted: the request is closed and not used again.
        const auto interrupted = [&](RequestStage stage) {
            requestHandle.reset();
            const Error cause = reason(ERROR_WINHTTP_OPERATION_CANCELLED);
            return stage == RequestStage::Send ? failSend(cause) : fail(stage, cause);
        };
        // The outcome of a call that completed: the WinHTTP error it ended with, or 0.
        const auto outcome = [&](BOOL started) -> DWORD {
            if (!started) return GetLastError();
            return pending->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ? pending->error : 0;
        };

        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        if (anchors) {
            // The chain is checked below, against the system's store and the anchors.
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        if (!headers.empty()) {
            WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                     WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
        }
        m_waiting = Wait::Connection;
        const BOOL sent =
            WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context);
        if (sent && !await(*pending)) return interrupted(RequestStage::Send);
        if (const DWORD error = outcome(sent); error != 0) return failSend(reason(error));
        m_waiting = Wait::Answer;
        const BOOL receiving = WinHttpReceiveResponse(request, nullptr);
        if (receiving && !await(*pending)) return interrupted(RequestStage::Send);
        if (const DWORD error = outcome(receiving); error != 0) return failSend(reason(error));
        // The chain is checked for every response, also without an anchor: WinHTTP may answer
        // on a connection that an earlier request with an anchor opened, whose handshake took
        // an unknown root, and no handshake happens then.
        {
            const CERT_CONTEXT* raw = nullptr;
            DWORD size = sizeof raw;
            if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
                return failSend(Error("x509: no server certificate", ErrorCode::Tls));
            }
            Cert server(raw);
            if (!trusted(server.get(), anchors ? static_cast<HCERTSTORE>(anchors->get()) : nullptr, address->host)) {
                return failSend(Error(describe(ERROR_WINHTTP_SECURE_INVALID_CA), ErrorCode::Tls));
            }
        }

        DWORD status = 0;
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX);
        const auto location = queryText(request, WINHTTP_QUERY_LOCATION);
        // A redirect's body is never read: the request is closed with it unread, and the next
        // hop goes out on a request of its own.
        if (IsFollowedRedirect(status) && location && !location->empty()) {
            if (followed == MaxRedirects) {
                return failSend(Error(fmt::format("Maximum ({}) redirects followed", MaxRedirects)));
            }
            m_current = resolve(m_current, narrow(*location));
            continue;
        }

        ResponseHead head;
        head.status = static_cast<long>(status);
        const std::string phrase = narrow(queryText(request, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
        head.statusText = fmt::format("{} {}", head.status, phrase.empty() ? StatusText(head.status) : phrase);
        while (!head.statusText.empty() && head.statusText.back() == ' ') head.statusText.pop_back();
        if (auto length = queryText(request, WINHTTP_QUERY_CONTENT_LENGTH); length && !length->empty()) {
            try {
                head.contentLength = std::stoll(narrow(*length));
            } catch (...) {
                head.contentLength = -1;
            }
        }
        head.etag = narrow(queryText(request, WINHTTP_QUERY_ETAG).value_or(L""));
        head.lastModified = narrow(queryText(request, WINHTTP_QUERY_LAST_MODIFIED).value_or(L""));
        head.contentRange = narrow(queryText(request, WINHTTP_QUERY_CONTENT_RANGE).value_or(L""));
        if (auto begun = m_sink.Begin(head); !begun) return fail(RequestStage::Sink, std::move(begun.error()));

        std::uint64_t received = 0;
        while (true) {
            if (cancelled()) return interrupted(RequestStage::Read);
            // The buffer is the pending state's: WinHTTP may fill it after an interruption.
            const BOOL reading =
                WinHttpReadData(request, pending->buffer.data(), static_cast<DWORD>(pending->buffer.size()), nullptr);
            if (reading && !await(*pending)) return interrupted(RequestStage::Read);
            if (const DWORD error = outcome(reading); error != 0) return fail(RequestStage::Read, reason(error));
            const DWORD got = pending->bytes;
            if (got == 0) break;
            received += got;
            if (auto written = m_sink.Write(std::span(pending->buffer.data(), got)); !written) {
                return fail(RequestStage::Sink, std::move(written.error()));
            }
            // Each read hands over what the connection holds.
            if (auto caughtUp = m_sink.CaughtUp(); !caughtUp) {
                return fail(RequestStage::Sink, std::move(caughtUp.error()));
            }
        }
        // WinHTTP reports a body that ends before its declared length as a plain end.
        if (head.contentLength >= 0 && received < static_cast<std::uint64_t>(head.contentLength)) {
            return fail(RequestStage::Read, Error("unexpected EOF"));
        }
        return head;
    }
}

}  // namespace

std::expected<ResponseHead, RequestFailure> Stream(const std::string& url, const RequestOptions& options,
                                                   BodySink& sink) {
    Transfer transfer(url, options, sink);
    return transfer.Run();
}

}  // namespace launcher::net
