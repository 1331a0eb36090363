#include "catalogue/request.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/quote.h"

namespace launcher::catalogue {

namespace {

// How often a running request looks at its cancellation token.
constexpr int kCancelCheckMs = 100;
// Like a browser and like most HTTP clients' default policy: enough for any sane chain of
// moves, and a loop ends with an error instead of going on for ever.
constexpr long kMaxRedirects = 10;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


struct Transfer {
    std::string body;
    // What the header callback saw of the latest response: its status, whether it named a
    // new location, and whether its header block has ended (so its body is being read).
    long lastStatus = 0;
    bool lastHasLocation = false;
    bool headersEnded = false;
    // The extra trust anchors, and whether loading the trust store failed.
    const std::string* caFile = nullptr;
    bool caFileFailed = false;

    // True when a failure now belongs to reading the final response's body rather than to
    // getting a response at all. A redirect's body does not count: curl goes on to the next
    // address after it, and a failure there means no final response arrived.
    bool readingFinalBody() const {
        const bool followed = lastStatus >= 300 && lastStatus < 400 && lastStatus != 304 && lastHasLocation;
        return headersEnded && !followed;
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->headersEnded = false;
        transfer->lastHasLocation = false;
        transfer->lastStatus = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            transfer->lastStatus = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
    } else if (line == "\r\n" || line == "\n") {
        transfer->headersEnded = true;
    } else if (line.size() > 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
        transfer->lastHasLocation = true;
    }
    return size * count;
}

// The trust anchors for one extra CA file (or none): curl's default CA bundle and folder,
// plus the extra file. Parsing the system bundle costs tens of milliseconds, so each store
// is built once and kept for the life of the process; a file that fails to load is tried
// again by the next request.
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

// Gives the connection the shared store in place of one loaded for this request alone.
CURLcode useTrustStore(CURL*, void* sslContext, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    X509_STORE* store = trustStore(*transfer->caFile);
    if (store == nullptr) {
        transfer->caFileFailed = true;
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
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

std::unexpected<RequestFailure> failure(RequestStage stage, Error cause) {
    return std::unexpected(RequestFailure{stage, std::move(cause)});
}

}  // namespace

std::expected<Response, RequestFailure> Get(const std::string& url, const CancelToken& cancel,
                                            const RequestOptions& options) {
    globalInit();

    // Declared in this order so that the easy handle goes before what it points at.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!parsed || !easy || !multi) return failure(RequestStage::Create, Error("out of memory"));
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return failure(RequestStage::Create, Error(fmt::format("parse {}: {}", Quote(url), curl_url_strerror(rc))));
    }

    for (const auto& header : options.headers) {
        curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
        if (appended == nullptr) return failure(RequestStage::Create, Error("out of memory"));
        headers.release();
        headers.reset(appended);
    }

    Transfer transfer;
    transfer.caFile = &options.caFile;
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Certificates and host names are checked (curl's defaults, stated so nobody loosens them).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl loads nothing itself; the connection gets the process's shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
    // Requests run on many threads at once: no signals (SIGPIPE is avoided per send).
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    const std::string method = "Get " + Quote(url) + ": ";
    auto canceled = [&]() {
        if (transfer.readingFinalBody()) return failure(RequestStage::Read, Error("context canceled", ErrorCode::Canceled));
        return failure(RequestStage::Send, Error(method + "context canceled", ErrorCode::Canceled));
    };
    if (cancel.IsCancelled()) return canceled();

    // The multi interface lets the loop below wake regularly to look at the token, so a
    // cancelled request ends even while the server sends nothing.
    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc == CURLM_OK && running == 0) {
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
            result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
            break;
        }
        if (mc == CURLM_OK) mc = curl_multi_poll(multi.get(), nullptr, 0, kCancelCheckMs, nullptr);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), h);
            return failure(RequestStage::Send, Error(method + curl_multi_strerror(mc)));
        }
        if (cancel.IsCancelled()) {
            curl_multi_remove_handle(multi.get(), h);
            return canceled();
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    if (result != CURLE_OK) {
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        if (transfer.caFileFailed) {
            reason = options.caFile.empty() ? "cannot load the system's certificate authorities"
                                            : "cannot load certificate authority file " + Quote(options.caFile);
        }
        if (transfer.readingFinalBody()) return failure(RequestStage::Read, Error(reason));
        return failure(RequestStage::Send, Error(method + reason));
    }

    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace launcher::catalogue
