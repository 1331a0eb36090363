#include "net/client.h"

#include <fmt/format.h>

namespace launcher::net {

namespace {

std::string durationText(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return fmt::format("{} s", bound.count() / 1000);
    return fmt::format("{} ms", bound.count());
}

}  // namespace

std::string ConnectTimeoutText(std::chrono::milliseconds bound) {
    return "no connection within " + durationText(bound);
}

std::string StallTimeoutText(std::chrono::milliseconds bound) {
    return "no data received for " + durationText(bound);
}

bool IsFollowedRedirect(long status) {
    switch (status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return true;
        default:
            return false;
    }
}

namespace {

// Keeps the whole body, up to a limit: the catalogue's answers are small, and one that is not
// must not fill the memory.
class MemorySink : public BodySink {
public:
    MemorySink(std::string& body, std::uint64_t limit) : m_body(body), m_limit(limit) {}

    Result<void> Begin(const ResponseHead& head) override {
        if (head.contentLength > 0 && static_cast<std::uint64_t>(head.contentLength) > m_limit) return tooLarge();
        return {};
    }
    Result<void> Write(std::span<const std::byte> chunk) override {
        if (chunk.size() > m_limit - m_body.size()) return tooLarge();
        m_body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    }

private:
    std::unexpected<Error> tooLarge() const {
        return Fail(fmt::format("response body exceeds the limit of {} bytes", m_limit));
    }

    std::string& m_body;
    const std::uint64_t m_limit;
};

}  // namespace

std::expected<Response, RequestFailure> Get(const std::string& url, const RequestOptions& options,
                                            std::uint64_t maxBodySize) {
    Response response;
    MemorySink sink(response.body, maxBodySize);
    auto head = Stream(url, options, sink);
    if (!head) return std::unexpected(std::move(head.error()));
    response.status = head->status;
    return response;
}

}  // namespace launcher::net
