#include "net/client.h"

namespace launcher::net {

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

// Keeps the whole body; the catalogue's answers are small.
class MemorySink : public BodySink {
public:
    explicit MemorySink(std::string& body) : m_body(body) {}

    Result<void> Begin(const ResponseHead&) override { return {}; }
    Result<void> Write(std::span<const std::byte> chunk) override {
        m_body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    }

private:
    std::string& m_body;
};

}  // namespace

std::expected<Response, RequestFailure> Get(const std::string& url, const RequestOptions& options) {
    Response response;
    MemorySink sink(response.body);
    auto head = Stream(url, options, sink);
    if (!head) return std::unexpected(std::move(head.error()));
    response.status = head->status;
    return response;
}

}  // namespace launcher::net
