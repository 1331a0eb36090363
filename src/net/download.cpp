#include "net/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/path.h"
#include "net/status_text.h"
#include "platform/fs.h"

namespace launcher::net {

std::size_t DownloadProgressTracker::Write(std::span<const std::byte> chunk) {
    Current += chunk.size();
    if (Progress) Progress(Current, Total);
    return chunk.size();
}

namespace {

// The body streams through curl's receive buffer, which is the one fixed buffer of a download.
constexpr long kChunkSize = 32 * 1024;
// Redirects are followed as far as a browser-like client goes before it gives up.
constexpr long kMaxRedirects = 10;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// One response head as the header callback sees it; a transfer with redirects has several.
struct ResponseHead {
    long code = 0;
    std::string status;  // "404 Not Found"
    bool hasLocation = false;
    bool complete = false;
};

// Everything one DownloadFile call keeps while curl drives the transfer.
class Transfer {
public:
    Transfer(Context& ctx, const std::string& path, const std::string& url, DownloadProgressTracker* tracker,
             const DownloadOptions& options)
        : m_ctx(ctx), m_path(path), m_url(url), m_tracker(tracker), m_options(options) {}

    ~Transfer() {
        // The file goes before the response.
        if (m_fd >= 0 && ::close(m_fd) != 0) {
            m_ctx.Log(LogLevel::Error,
                      fmt::format("error closing file: {}\n", SystemError("close", m_path, errno).Message()));
        }
        if (m_curl != nullptr) curl_easy_cleanup(m_curl);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Result<void> Run();

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static CURLcode onSslContext(CURL*, void* sslContext, void* self);

    bool cancelled() const {
        return m_ctx.Cancellation().IsCancelled() || (m_options.cancel != nullptr && m_options.cancel->IsCancelled());
    }
    // The head of the response that answers the request: not an informational one and not a
    // redirect that curl goes on to follow.
    bool finalHeadReceived() const {
        return m_head.complete && m_head.code >= 200 && !(m_head.code >= 300 && m_head.code < 400 && m_head.hasLocation);
    }
    Result<void> removeOld();
    Result<void> openTarget();
    Result<void> fail(std::string message, ErrorCode code = ErrorCode::None) {
        m_ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message), code);
    }
    Result<void> failRequest(const Error& cause) {
        return fail(fmt::format("failed to send a HTTP GET request: {}\n", cause.Message()), cause.Code());
    }
    Result<void> failCopy(const Error& cause) {
        return fail(fmt::format("failed to write a file downloaded {} to {}: {}\n", m_url, m_path, cause.Message()),
                    cause.Code());
    }
    Error curlError(CURLcode code) const;

    Context& m_ctx;
    const std::string& m_path;
    const std::string& m_url;
    DownloadProgressTracker* m_tracker;
    const DownloadOptions& m_options;

    CURL* m_curl = nullptr;
    char m_curlMessage[CURL_ERROR_SIZE] = {};
    ResponseHead m_head;
    int m_fd = -1;
    // Set by the callbacks when they stop the transfer themselves; it is the whole outcome.
    std::optional<Result<void>> m_stopped;
    bool m_cancelled = false;
    std::optional<std::string> m_caProblem;
};

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": a new response head begins (after a redirect or a 1xx).
        t.m_head = {};
        const size_t space = line.find(' ');
        std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
        long code = 0;
        size_t digits = 0;
        while (digits < rest.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
            code = code * 10 + (rest[digits] - '0');
            ++digits;
        }
        std::string_view reason = rest.substr(digits);
        while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
        t.m_head.code = code;
        t.m_head.status = fmt::format("{} {}", code, reason.empty() ? StatusText(code) : reason);
        while (!t.m_head.status.empty() && t.m_head.status.back() == ' ') t.m_head.status.pop_back();
    } else if (startsWithNoCase(line, "location:")) {
        t.m_head.hasLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        t.m_head.complete = true;
    }
    return size * count;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (t.cancelled()) {
        t.m_cancelled = true;
        return 0;
    }
    if (t.m_fd < 0) {
        // The first chunk of the answer: the status decides, then the file is made.
        if (auto opened = t.openTarget(); !opened) {
            t.m_stopped = std::move(opened);
            return 0;
        }
    }
    if (t.m_tracker != nullptr) t.m_tracker->Write(std::as_bytes(std::span(data, length)));
    if (auto written = platform::WriteAll(t.m_fd, t.m_path, data, length); !written) {
        t.m_stopped = t.failCopy(written.error());
        return 0;
    }
    return length;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.cancelled()) {
        t.m_cancelled = true;
        return 1;
    }
    return 0;
}

// Adds the extra trust anchor to the store that curl has already filled from the system's.
CURLcode Transfer::onSslContext(CURL*, void* sslContext, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr || X509_STORE_load_file(store, t.m_options.caFile.c_str()) != 1) {
        t.m_caProblem = fmt::format("cannot load the trust anchors in {}", t.m_options.caFile);
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

Error Transfer::curlError(CURLcode code) const {
    if (m_cancelled || code == CURLE_ABORTED_BY_CALLBACK) return Error("context canceled", ErrorCode::Canceled);
    if (code == CURLE_SSL_CACERT_BADFILE && m_caProblem) return Error(*m_caProblem);
    return Error(m_curlMessage[0] != '\0' ? m_curlMessage : curl_easy_strerror(code));
}

Result<void> Transfer::removeOld() {
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0) {
        int result = ::unlink(m_path.c_str());
        if (result != 0 && errno == EISDIR) result = ::rmdir(m_path.c_str());
        if (result != 0) {
            return Fail(fmt::format("failed to remove file {}: {}", m_path, SystemError("remove", m_path, errno).Message()));
        }
        return {};
    }
    if (errno == ENOENT) return {};
    return fail(fmt::format("failed to check if file exists: {}", SystemError("lstat", m_path, errno).Message()));
}

Result<void> Transfer::openTarget() {
    if (m_head.code != 200) {
        return fail(fmt::format("failed to download file {} to {}: bad status: {}\n", m_url, m_path, m_head.status));
    }
    const std::string folder = path::Dir(m_path);
    if (auto made = platform::MkdirAll(folder, 0750); !made) {
        return fail(fmt::format("failed to create a directory {}: {}\n", folder, made.error().Message()));
    }
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        return fail(fmt::format("failed to create a file downloaded {} to {}: {}\n", m_url, m_path,
                                SystemError("open", m_path, errno).Message()));
    }
    if (m_tracker != nullptr) {
        curl_off_t declared = -1;
        if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
        m_tracker->Total = static_cast<std::uint64_t>(static_cast<std::int64_t>(declared));
    }
    return {};
}

Result<void> Transfer::Run() {
    if (auto removed = removeOld(); !removed) return removed;

    initCurlOnce();
    m_curl = curl_easy_init();
    if (m_curl == nullptr) return failRequest(Error("cannot start an HTTP client"));

    curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_curlMessage);
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    // HTTPS and nothing else, for the address and for every redirect.
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_options.caFile.empty()) {
        // A store shared through curl's cache must not pick up this download's anchor.
        curl_easy_setopt(m_curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
        curl_easy_setopt(m_curl, CURLOPT_SSL_CTX_DATA, this);
    }
    // A proxy's own answer is not the server's response.
    curl_easy_setopt(m_curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, kChunkSize);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);

    const CURLcode code = curl_easy_perform(m_curl);
    if (m_stopped) return *m_stopped;

    if (m_fd < 0) {
        // No body arrived. Without the answer's head the request itself failed; with it, the
        // status decides and a 200 gets its (empty or unfinished) file all the same.
        if (!finalHeadReceived() && !(code == CURLE_OK && m_head.complete)) {
            const Error cause = curlError(code);
            return failRequest(Error(fmt::format("Get \"{}\": {}", m_url, cause.Message()), cause.Code()));
        }
        if (auto opened = openTarget(); !opened) return opened;
    }
    if (code != CURLE_OK) return failCopy(curlError(code));
    return {};
}

}  // namespace

Result<void> DownloadFile(Context& ctx, const std::string& path, const std::string& url,
                    DownloadProgressTracker* tracker, const DownloadOptions& options) {
    Transfer transfer(ctx, path, url, tracker, options);
    return transfer.Run();
}

}  // namespace launcher::net
