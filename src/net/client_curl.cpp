// The libcurl backend of the HTTPS client: one exchange with one address (see backend.h).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "net/backend.h"
#include "net/client.h"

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
// adds to a store once it is built (see the folder below), and nothing is written into its
// anchors afterwards (see their extensions below). A file that fails to load is tried again by
// the next request.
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
        // The folder is only looked up by subject hash while a chain is checked, and what is
        // found there is added to the store then: a write into the store that every thread's
        // connections share, which OpenSSL 3.0 does not keep apart from another thread's
        // lookups (the thread check saw the two meet). Where curl names a bundle, it holds the
        // same anchors, so the folder serves only where there is no bundle.
        if (bundle == nullptr && folder != nullptr && X509_STORE_load_path(store, folder) != 1) loaded = false;
    }
    if (!caFile.empty() && X509_STORE_load_file(store, caFile.c_str()) != 1) loaded = false;
    ERR_clear_error();
    if (!loaded) {
        X509_STORE_free(store);
        return nullptr;
    }
    // OpenSSL works out a certificate's extensions (its key identifiers among them) the first
    // time a chain uses it and keeps them in the certificate: a write into an anchor that every
    // connection shares, which OpenSSL 3.0 reads elsewhere without its lock (the thread check
    // saw two catalogue calls meet there). Worked out now, before the store is shared, the
    // anchors are only read afterwards.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); anchor != nullptr) {
            (void)X509_check_purpose(anchor, -1, 0);
        }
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

// The kind of a failed transfer that the client tells apart from curl's other failures: a
// secure connection that could not be made or trusted.
bool isTlsFailure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

// One exchange with one address. curl follows no redirect (the client does): the exchange
// ends at the head of a redirect, or with the body of any other response.
class Exchange {
public:
    Exchange(const std::string& url, const RequestOptions& options, backend::Receiver& receiver)
        : m_url(url), m_options(options), m_receiver(receiver) {}

    std::expected<void, backend::Fault> Run();

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int onRequestOut(void* self, char*, char*, int, int);
    static CURLcode onSslContext(CURL*, void* sslContext, void* self);

    // The one cancellation check: the loop, the progress callback and the body callback use it.
    bool cancelled() {
        if (backend::Cancelled(m_options)) m_cancelled = true;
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
    // The head is complete: the receiver hears of it and says whether its body is read.
    bool headArrived();
    std::string headerValue(const char* name);
    // Makes the handles and sets the request's options.
    std::expected<void, backend::Fault> prepare();
    // Runs the exchange on the multi handle, waking regularly to look at the tokens. The
    // receiver hears at the end of each pass of curl's reading that it has all there is for now.
    CURLcode perform();
    backend::Fault fault(CURLcode code) const;

    const std::string& m_url;
    const RequestOptions& m_options;
    backend::Receiver& m_receiver;

    // Declared in this order so that the easy handle goes before what it points at.
    std::unique_ptr<CURLU, UrlDeleter> m_address;
    std::unique_ptr<curl_slist, ListDeleter> m_headers;
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::unique_ptr<CURL, EasyDeleter> m_easy;
    char m_errorText[CURL_ERROR_SIZE] = {};
    std::optional<std::string> m_multiError;

    // The reason phrase of the response being received.
    std::string m_reason;
    // The receiver has the head and reads the body; or it left the body unread; or it refused
    // the head or a piece.
    bool m_reading = false;
    bool m_skipped = false;
    bool m_stopped = false;
    // When the server last sent a byte, from the moment the request went out; whether the
    // exchange ended for want of one.
    std::optional<std::chrono::steady_clock::time_point> m_lastHeard;
    bool m_stalled = false;
    bool m_cancelled = false;
    bool m_trustFailed = false;
};

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Exchange*>(self);
    const std::string_view line(data, size * count);
    t.heard();
    if (line.starts_with("HTTP/")) {
        // A new response begins (after an informational one).
        t.m_reason = reasonPhrase(line);
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // An informational head is followed by the real one. Ending here skips a body or
        // refuses the head: curl stops the transfer.
        if (status >= 200 && !t.headArrived()) return 0;
    }
    return size * count;
}

size_t Exchange::onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Exchange*>(self);
    const size_t length = size * count;
    if (t.cancelled()) return 0;
    t.heard();
    if (!t.m_reading) return 0;
    if (!t.m_receiver.Write(std::as_bytes(std::span(data, length)))) {
        t.m_stopped = true;
        return 0;
    }
    return length;
}

int Exchange::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Exchange*>(self);
    return t.cancelled() || t.stalled() ? 1 : 0;
}

// The connection is made and the request goes out: from here on the stall bound applies.
int Exchange::onRequestOut(void* self, char*, char*, int, int) {
    static_cast<Exchange*>(self)->heard();
    return CURL_PREREQFUNC_OK;
}

// Gives the connection the shared store in place of one loaded for this request alone.
CURLcode Exchange::onSslContext(CURL*, void* sslContext, void* self) {
    auto& t = *static_cast<Exchange*>(self);
    X509_STORE* store = trustStore(t.m_options.caFile);
    if (store == nullptr) {
        t.m_trustFailed = true;
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

// The value of a header of the last response, or empty when it has none.
std::string Exchange::headerValue(const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(m_easy.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header->value == nullptr) {
        return {};
    }
    return header->value;
}

bool Exchange::headArrived() {
    backend::Head head;
    curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &head.status);
    head.reason = m_reason;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
    head.contentLength = declared;
    head.location = headerValue("Location");
    head.etag = headerValue("ETag");
    head.lastModified = headerValue("Last-Modified");
    head.contentRange = headerValue("Content-Range");
    const auto body = m_receiver.Begin(head);
    if (!body) {
        m_stopped = true;
        return false;
    }
    if (*body == backend::Body::Skip) {
        // The body may never end: it is not read, and the connection that carries it goes.
        m_skipped = true;
        return false;
    }
    m_reading = true;
    return true;
}

CURLcode Exchange::perform() {
    CURL* easy = m_easy.get();
    CURLM* multi = m_multi.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        m_multiError = "cannot start an HTTP client";
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        // The pass is over: the receiver brings its reports up to date now, before any wait.
        if (m_reading && !m_stopped && !m_cancelled && !m_receiver.CaughtUp()) {
            m_stopped = true;
            result = CURLE_WRITE_ERROR;
            break;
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

backend::Fault Exchange::fault(CURLcode code) const {
    using backend::Failure;
    if (m_stopped) return {Failure::Stopped, {}};
    if (m_cancelled) return {Failure::Canceled, {}};
    if (m_trustFailed) return {Failure::TrustStore, {}};
    if (m_stalled) return {Failure::Stalled, {}};
    // No other time limit is set: this is the connection's.
    if (code == CURLE_OPERATION_TIMEDOUT) return {Failure::ConnectTimeout, {}};
    if (m_multiError) return {Failure::Network, *m_multiError};
    if (code == CURLE_PARTIAL_FILE) return {Failure::ShortBody, {}};
    std::string detail = m_errorText[0] != '\0' ? m_errorText : curl_easy_strerror(code);
    return {isTlsFailure(code) ? Failure::Tls : Failure::Network, std::move(detail)};
}

std::expected<void, backend::Fault> Exchange::prepare() {
    globalInit();
    m_address.reset(curl_url());
    m_multi.reset(curl_multi_init());
    m_easy.reset(curl_easy_init());
    if (!m_address || !m_multi || !m_easy) return std::unexpected(backend::Fault{backend::Failure::Setup, "out of memory"});
    if (const CURLUcode rc = curl_url_set(m_address.get(), CURLUPART_URL, m_url.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(backend::Fault{backend::Failure::BadAddress, curl_url_strerror(rc)});
    }
    for (const auto& header : m_options.headers) {
        curl_slist* appended = curl_slist_append(m_headers.get(), header.c_str());
        if (appended == nullptr) return std::unexpected(backend::Fault{backend::Failure::Setup, "out of memory"});
        m_headers.release();
        m_headers.reset(appended);
    }

    CURL* h = m_easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, m_address.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get());
    // The client hands over HTTPS addresses only; curl is held to that too.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Certificates and host names are checked (curl's defaults, stated so nobody loosens them).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl loads nothing itself; the connection gets the process's shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    // Requests run on many threads at once: no signals (SIGPIPE is avoided per send).
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A proxy's own answer is not the server's response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The body streams through curl's receive buffer, the one fixed buffer of a transfer.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(ChunkSize));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorText);
    // The bounds on the waits: the connection's here, the stall's in stalled().
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Exchange::onRequestOut);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    return {};
}

std::expected<void, backend::Fault> Exchange::Run() {
    if (auto prepared = prepare(); !prepared) return prepared;
    // An ended request sends nothing.
    if (cancelled()) return std::unexpected(fault(CURLE_ABORTED_BY_CALLBACK));
    const CURLcode code = perform();
    if (m_skipped) return {};
    if (code != CURLE_OK) return std::unexpected(fault(code));
    return {};
}

}  // namespace

namespace backend {

std::expected<void, Fault> Perform(const std::string& url, const RequestOptions& options, Receiver& receiver) {
    return Exchange(url, options, receiver).Run();
}

}  // namespace backend

}  // namespace launcher::net
