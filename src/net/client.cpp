#include "net/client.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "net/address.h"
#include "net/backend.h"
#include "net/status_text.h"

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

// The receiving side of one exchange: a redirect that is followed is noted and its body left
// unread; any other head is the final response's and goes, with its body, to the sink.
class Hop : public backend::Receiver {
public:
    explicit Hop(BodySink& sink) : m_sink(sink) {}

    Result<backend::Body> Begin(const backend::Head& head) override {
        if (IsFollowedRedirect(head.status) && !head.location.empty()) {
            m_location = head.location;
            return backend::Body::Skip;
        }
        m_head.status = head.status;
        m_head.statusText = fmt::format("{} {}", head.status, head.reason.empty() ? StatusText(head.status) : head.reason);
        while (m_head.statusText.back() == ' ') m_head.statusText.pop_back();
        m_head.contentLength = head.contentLength;
        m_head.etag = head.etag;
        m_head.lastModified = head.lastModified;
        m_head.contentRange = head.contentRange;
        m_begun = true;
        if (auto begun = keep(m_sink.Begin(m_head)); !begun) return std::unexpected(std::move(begun.error()));
        return backend::Body::Read;
    }
    Result<void> Write(std::span<const std::byte> chunk) override {
        m_received += chunk.size();
        return keep(m_sink.Write(chunk));
    }
    Result<void> CaughtUp() override { return keep(m_sink.CaughtUp()); }

    // Where the redirect leads, when the head was one that is followed.
    const std::optional<std::string>& Location() const { return m_location; }
    // Whether the final response's head reached the sink.
    bool Begun() const { return m_begun; }
    const ResponseHead& Head() const { return m_head; }
    std::uint64_t Received() const { return m_received; }
    // The sink's own error, when it ended the exchange.
    std::optional<Error>& SinkError() { return m_sinkError; }

private:
    Result<void> keep(Result<void> result) {
        if (!result) m_sinkError = result.error();
        return result;
    }

    BodySink& m_sink;
    std::optional<std::string> m_location;
    bool m_begun = false;
    ResponseHead m_head;
    std::uint64_t m_received = 0;
    std::optional<Error> m_sinkError;
};

// One request from its first address to its final response: the redirects, the HTTPS-only
// rule and the words of every failure, on top of the backend's exchanges.
class Request {
public:
    Request(const std::string& url, const RequestOptions& options, BodySink& sink)
        : m_url(url), m_options(options), m_sink(sink) {}

    std::expected<ResponseHead, RequestFailure> Run() {
        // A text without a scheme is no address at all.
        if (SchemeOf(m_url).empty()) {
            return fail(RequestStage::Create, Error("parse " + Quote(m_url) + ": missing protocol scheme"));
        }
        std::string current = m_url;
        for (int followed = 0;; ++followed) {
            // HTTPS and nothing else, for the address and for every redirect: any other scheme
            // fails before a connection is made. The catalogue's records carry download
            // addresses and digests, so neither road may take a plaintext answer.
            if (const std::string scheme = SchemeOf(current); scheme != "https") {
                return failSend(Error("unsupported protocol scheme " + Quote(scheme)));
            }
            // An ended request sends nothing.
            if (backend::Cancelled(m_options)) return failSend(canceled());

            Hop hop(m_sink);
            if (auto done = backend::Perform(std::string(WithoutFragment(current)), m_options, hop); !done) {
                return failure(done.error(), hop, current, followed == 0);
            }
            if (!hop.Location()) return hop.Head();
            if (followed == MaxRedirects) {
                return failSend(Error(fmt::format("Maximum ({}) redirects followed", MaxRedirects)));
            }
            current = ResolveReference(current, *hop.Location());
        }
    }

private:
    static Error canceled() { return Error("context canceled", ErrorCode::Canceled); }

    // The words for a failed exchange with `address`, and the stage they belong to: before the
    // final head reached the sink the request could not be sent, after it the body could not
    // be read.
    std::unexpected<RequestFailure> failure(backend::Fault& fault, Hop& hop, const std::string& address, bool first) {
        Error cause;
        switch (fault.failure) {
            case backend::Failure::Stopped:
                return fail(RequestStage::Sink, hop.SinkError() ? std::move(*hop.SinkError()) : Error(fault.detail));
            case backend::Failure::Setup:
                return fail(RequestStage::Create, Error(fault.detail));
            case backend::Failure::BadAddress:
                cause = Error("parse " + Quote(address) + ": " + fault.detail);
                if (first) return fail(RequestStage::Create, std::move(cause));
                break;
            case backend::Failure::TrustStore:
                return std::unexpected(RequestFailure{
                    RequestStage::Send,
                    send(Error(m_options.caFile.empty() ? "cannot load the system's certificate authorities"
                                                        : "cannot load certificate authority file " + Quote(m_options.caFile),
                               ErrorCode::Tls)),
                    true});
            case backend::Failure::Canceled:
                cause = canceled();
                break;
            case backend::Failure::ConnectTimeout:
                cause = Error(ConnectTimeoutText(m_options.connectTimeout), ErrorCode::TimedOut);
                break;
            case backend::Failure::Stalled:
                cause = Error(StallTimeoutText(m_options.stallTimeout), ErrorCode::TimedOut);
                break;
            case backend::Failure::ShortBody: {
                const std::int64_t declared = hop.Head().contentLength;
                cause = Error(declared >= 0 && static_cast<std::uint64_t>(declared) > hop.Received()
                                  ? fmt::format("transfer closed with {} bytes remaining to read",
                                                static_cast<std::uint64_t>(declared) - hop.Received())
                                  : std::string("transfer closed with outstanding read data remaining"));
                break;
            }
            case backend::Failure::Tls:
                cause = Error(fault.detail, ErrorCode::Tls);
                break;
            case backend::Failure::Network:
                cause = Error(fault.detail);
                break;
        }
        if (hop.Begun()) return fail(RequestStage::Read, std::move(cause));
        return failSend(cause);
    }

    std::unexpected<RequestFailure> fail(RequestStage stage, Error cause) const {
        return std::unexpected(RequestFailure{stage, std::move(cause), false});
    }
    // A request that could not be sent names the address it was asked for, also when a
    // redirect failed: that address is the one its caller knows.
    Error send(const Error& cause) const { return Error("Get " + Quote(m_url) + ": " + cause.Message(), cause.Code()); }
    std::unexpected<RequestFailure> failSend(const Error& cause) const { return fail(RequestStage::Send, send(cause)); }

    const std::string& m_url;
    const RequestOptions& m_options;
    BodySink& m_sink;
};

}  // namespace

Result<void> MemorySink::Begin(const ResponseHead& head) {
    if (head.contentLength > 0 && static_cast<std::uint64_t>(head.contentLength) > m_limit) return tooLarge();
    return {};
}

Result<void> MemorySink::Write(std::span<const std::byte> chunk) {
    if (chunk.size() > m_limit - m_body.size()) return tooLarge();
    m_body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
}

std::unexpected<Error> MemorySink::tooLarge() const {
    return Fail(fmt::format("response body exceeds the limit of {} bytes", m_limit));
}

std::expected<ResponseHead, RequestFailure> Stream(const std::string& url, const RequestOptions& options,
                                                   BodySink& sink) {
    return Request(url, options, sink).Run();
}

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
