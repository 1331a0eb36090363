// The libcurl backend of the HTTPS client.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "net/client.h"
#include "net/status_text.h"

namespace launcher::net {

namespace {

// How often a running request looks at its cancellation tokens while nothing else happens.
constexpr int kCancelCheckMs = 100;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trust anchors for one extra CA file (or none): curl's default CA bundle and folder, plus
// the extra file. Parsing the system bundle costs tens of milliseconds, so each store is built
// once and shared by every connection for the life of the process. Sharing is safe: nothing
// adds to a store once it is built, and OpenSSL locks the lookups of the folder. A file that
// fails to load is tried again by the next request.
X509_STORE* trustStore(const std::string& caFile) {
    static std::mutex mutex;
    // Never destroyed: requests may still run on other threads while the process exits.
    static auto* const stores = new std::map<std::string, X509_STORE*>();
    std::lock_guard lock(mutex);
    if (auto it = stores->find(caFile); it != stores->end()) return it->second;

    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool loaded = true;
    if (std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup); probe) {
        char* bundle = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
        if (bundle != nullptr && X509_STORE_load_file(store, bundle) != 1) loaded = false;
        // The folder is looked up by subject hash when a chain is checked, not read now.
        if (folder != nullptr && X509_STORE_load_path(store, folder) != 1) loaded = false;
    }
    if (!caFile.empty() && X509_STORE_load_file(store, caFile.c_str()) != 1) loaded = false;
    ERR_clear_error();
    if (!loaded) {
        X509_STORE_free(store);
        return nullptr;
    }
    stores->emplace(caFile, store);
    return store;
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found\r\n" gives "Not Found"); curl
// reports the code but keeps no phrase.
std::string_view reasonPhrase(std::string_view statusLine) {
    while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n' || statusLine.back() == ' ')) {
        statusLine.remove_suffix(1);
    }
    const size_t afterVersion = statusLine.find(' ');
    if (afterVersion == std::string_view::npos) return {};
    const size_t afterCode = statusLine.find(' ', afterVersion + 1);
    if (afterCode == std::string_view::npos) return {};
    return statusLine.substr(afterCode + 1);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request from its first address to its final response. Redirects are followed here
// rather than by curl, because curl would follow any 3xx that names a Location (304 and 300
// too), and the rule of IsFollowedRedirect is the one the launcher keeps.
class Transfer {
public:
    Transfer(const std::string& url, const RequestOptions& options, BodySink& sink)
        : m_url(url), m_options(options), m_sink(sink) {}

    std::expected<ResponseHead, RequestFailure> Run();

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int onRequestOut(void* self, char*, char*, int, int);
    static CURLcode onSslContext(CURL*, void* sslContext, void* self);

    // The one cancellation check: the loop, the progress callback and the body callback use it.
    bool cancelled() {
        for (const CancelToken* token : m_options.cancel) {
            if (token != nullptr && token->IsCancelled()) m_cancelled = true;
        }
        return m_cancelled;
    }
    // The server was heard from (or the request has just gone out): the stall bound counts
    // from now.
    void heard() { m_lastHeard = std::chrono::steady_clock::now(); }
    // True once the request is out and nothing has come for longer than the stall bound.
    bool stalled() {
        if (!m_lastHeard || std::chrono::steady_clock::now() - *m_lastHeard < m_options.stallTimeout) return false;
        m_stalled = true;
        return true;
    }
    // True once the head of the response that answers the request has arrived: neither an
    // informational one nor a redirect that is followed.
    bool atFinalResponse() const { return m_headComplete && !m_redirecting; }
    // Hands the final head to the sink, once.
    Result<void> begin();
    std::string headerValue(const char* name);
    // Runs one exchange on the multi handle, waking regularly to look at the tokens. The sink
    // hears at the end of each pass of curl's reading that it has all there is for now.
    CURLcode perform();
    Error reason(CURLcode code) const;

    std::unexpected<RequestFailure> fail(RequestStage stage, Error cause) const {
        return std::unexpected(RequestFailure{stage, std::move(cause), false});
    }
    std::unexpected<RequestFailure> failSend(const Error& cause) const {
        return std::unexpected(
            RequestFailure{RequestStage::Send, Error("Get " + Quote(m_url) + ": " + cause.Message(), cause.Code()),
                           m_trustFailed});
    }

    const std::string& m_url;
    const RequestOptions& m_options;
    BodySink& m_sink;

    // Declared in this order so that the easy handle goes before what it points at.
    std::unique_ptr<CURLU, UrlDeleter> m_address;
    std::unique_ptr<curl_slist, ListDeleter> m_headers;
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::unique_ptr<CURL, EasyDeleter> m_easy;
    char m_errorText[CURL_ERROR_SIZE] = {};
    std::optional<std::string> m_multiError;

    // The response being received: its reason phrase, whether its head is complete, and
    // whether it is a redirect that will be followed (its body is then not read: the transfer
    // stops at its first byte, which sets m_redirectCut).
    std::string m_reason;
    bool m_headComplete = false;
    bool m_redirecting = false;
    bool m_redirectCut = false;
    // When the server last sent a byte, from the moment the request went out; whether the
    // exchange ended for want of one.
    std::optional<std::chrono::steady_clock::time_point> m_lastHeard;
    bool m_stalled = false;

    bool m_begun = false;
    ResponseHead m_head;
    std::optional<Error> m_sinkError;
    bool m_cancelled = false;
    bool m_trustFailed = false;
};

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    t.heard();
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx or on a connection curl reuses for a redirect).
        t.m_headComplete = false;
        t.m_redirecting = false;
        t.m_reason = reasonPhrase(line);
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // An informational head is followed by the real one.
        if (status >= 200) {
            curl_header* location = nullptr;
            const bool hasLocation =
                curl_easy_header(t.m_easy.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
                location->value != nullptr && location->value[0] != '\0';
            t.m_redirecting = IsFollowedRedirect(status) && hasLocation;
            t.m_headComplete = true;
        }
    }
    return size * count;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (t.cancelled()) return 0;
    t.heard();
    // The body of a redirect that is followed is not read: it may never end. The transfer
    // stops here, and the redirect is followed on a new connection.
    if (t.m_redirecting) {
        t.m_redirectCut = true;
        return 0;
    }
    if (auto begun = t.begin(); !begun) {
        t.m_sinkError = std::move(begun.error());
        return 0;
    }
    if (auto written = t.m_sink.Write(std::as_bytes(std::span(data, length))); !written) {
        t.m_sinkError = std::move(written.error());
        return 0;
    }
    return length;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    return t.cancelled() || t.stalled() ? 1 : 0;
}

// The connection is made and the request goes out: from here on the stall bound applies.
int Transfer::onRequestOut(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->heard();
    return CURL_PREREQFUNC_OK;
}

// Gives the connection the shared store in place of one loaded for this request alone.
CURLcode Transfer::onSslContext(CURL*, void* sslContext, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    X509_STORE* store = trustStore(t.m_options.caFile);
    if (store == nullptr) {
        t.m_trustFailed = true;
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

// The value of a header of the last response, or empty when it has none.
std::string Transfer::headerValue(const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(m_easy.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header->value == nullptr) {
        return {};
    }
    return header->value;
}

Result<void> Transfer::begin() {
    if (m_begun) return {};
    m_begun = true;
    curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &m_head.status);
    m_head.statusText = fmt::format("{} {}", m_head.status, m_reason.empty() ? StatusText(m_head.status) : m_reason);
    while (!m_head.statusText.empty() && m_head.statusText.back() == ' ') m_head.statusText.pop_back();
    curl_off_t declared = -1;
    if (curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
    m_head.contentLength = declared;
    m_head.etag = headerValue("ETag");
    m_head.lastModified = headerValue("Last-Modified");
    m_head.contentRange = headerValue("Content-Range");
    return m_sink.Begin(m_head);
}

// The kind of a failed transfer that callers tell apart: a time bound that ran out, or a
// secure connection that could not be made or trusted.
ErrorCode failureCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorCode::TimedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return ErrorCode::Tls;
        default:
            return ErrorCode::None;
    }
}

CURLcode Transfer::perform() {
    CURL* easy = m_easy.get();
    CURLM* multi = m_multi.get();
    m_errorText[0] = '\0';
    m_headComplete = false;
    m_redirecting = false;
    m_redirectCut = false;
    m_lastHeard.reset();
    m_reason.clear();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        m_multiError = "cannot start an HTTP client";
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        // The pass is over: the sink brings its reports up to date now, before any wait.
        if (m_begun && !m_sinkError && !m_cancelled) {
            if (auto caughtUp = m_sink.CaughtUp(); !caughtUp) {
                m_sinkError = std::move(caughtUp.error());
                result = CURLE_WRITE_ERROR;
                break;
            }
        }
        if (mc == CURLM_OK && running == 0) {
            int queued = 0;
            const CURLMsg* message = curl_multi_info_read(multi, &queued);
            result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
            break;
        }
        if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, kCancelCheckMs, nullptr);
        if (mc != CURLM_OK) {
            m_multiError = curl_multi_strerror(mc);
            result = CURLE_FAILED_INIT;
            break;
        }
        if (cancelled() || stalled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

Error Transfer::reason(CURLcode code) const {
    if (m_cancelled) return Error("context canceled", ErrorCode::Canceled);
    if (m_trustFailed) {
        return Error(m_options.caFile.empty() ? "cannot load the system's certificate authorities"
                                              : "cannot load certificate authority file " + Quote(m_options.caFile),
                     ErrorCode::Tls);
    }
    if (m_stalled) return Error(StallTimeoutText(m_options.stallTimeout), ErrorCode::TimedOut);
    // No other time limit is set: this is the connection's.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return Error(ConnectTimeoutText(m_options.connectTimeout), ErrorCode::TimedOut);
    }
    if (m_stalled) return Error(StallTimeoutText(m_options.stallTimeout));
    // No other time limit is set: this is the connection's.
    if (code == CURLE_OPERATION_TIMEDOUT) return Error(ConnectTimeoutText(m_options.connectTimeout));
    if (m_multiError) return Error(*m_multiError);
    return Error(m_errorText[0] != '\0' ? m_errorText : curl_easy_strerror(code), failureCode(code));
}

std::expected<ResponseHead, RequestFailure> Transfer::Run() {
    globalInit();

    m_address.reset(curl_url());
    m_multi.reset(curl_multi_init());
    m_easy.reset(curl_easy_init());
    if (!m_address || !m_multi || !m_easy) return fail(RequestStage::Create, Error("out of memory"));
    if (const CURLUcode rc = curl_url_set(m_address.get(), CURLUPART_URL, m_url.c_str(), 0); rc != CURLUE_OK) {
        return fail(RequestStage::Create, Error(fmt::format("parse {}: {}", Quote(m_url), curl_url_strerror(rc))));
    }
    for (const auto& header : m_options.headers) {
        curl_slist* appended = curl_slist_append(m_headers.get(), header.c_str());
        if (appended == nullptr) return fail(RequestStage::Create, Error("out of memory"));
        m_headers.release();
        m_headers.reset(appended);
    }

    CURL* h = m_easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, m_address.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get());
    // HTTPS and nothing else, for the address and for every redirect: any other scheme fails
    // before a connection is made. The catalogue's records carry download addresses and
    // digests, so neither road may take a plaintext answer.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Certificates and host names are checked (curl's defaults, stated so nobody loosens them).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl loads nothing itself; the connection gets the process's shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    // Requests run on many threads at once: no signals (SIGPIPE is avoided per send).
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A proxy's own answer is not the server's response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The body streams through curl's receive buffer, the one fixed buffer of a transfer.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(ChunkSize));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorText);
    // The bounds on the waits: the connection's here, the stall's in stalled().
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::onRequestOut);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);

    // An ended request sends nothing.
    if (cancelled()) return failSend(reason(CURLE_ABORTED_BY_CALLBACK));

    for (int followed = 0;; ++followed) {
        const CURLcode code = perform();
        if (m_sinkError) return fail(RequestStage::Sink, std::move(*m_sinkError));
        if (code != CURLE_OK && !m_redirectCut) {
            if (!atFinalResponse()) return failSend(reason(code));
            // The answer's head arrived and its body broke off: the sink learns of the head
            // all the same, before the failure is reported.
            if (auto begun = begin(); !begun) return fail(RequestStage::Sink, std::move(begun.error()));
            return fail(RequestStage::Read, reason(code));
        }
        if (!m_redirecting) {
            if (auto begun = begin(); !begun) return fail(RequestStage::Sink, std::move(begun.error()));
            return m_head;
        }

        char* target = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
        // curl works out where a redirect leads only once its body is over; for one that was
        // cut short the Location is resolved against the current address here.
        std::string location;
        if (target == nullptr && m_redirectCut) {
            location = headerValue("Location");
            if (!location.empty()) target = location.data();
        }
        if (target == nullptr) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            return failSend(Error(fmt::format("{} response with a Location that cannot be followed", status)));
        }
        if (followed == MaxRedirects) {
            return failSend(Error(fmt::format("Maximum ({}) redirects followed", MaxRedirects)));
        }
        if (const CURLUcode rc = curl_url_set(m_address.get(), CURLUPART_URL, target, 0); rc != CURLUE_OK) {
            return failSend(Error(fmt::format("parse {}: {}", Quote(target), curl_url_strerror(rc))));
        }
    }
}

}  // namespace

std::expected<ResponseHead, RequestFailure> Stream(const std::string& url, const RequestOptions& options,
                                                   BodySink& sink) {
    Transfer transfer(url, options, sink);
    return transfer.Run();
}

}  // namespace launcher::net
