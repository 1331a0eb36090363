// The HTTPS client's own exchange, the same on Linux (libcurl) and on Windows (WinHTTP): the
// final head it reports and the headers it sends, a body that ends early, the body limit of a
// request, a trust anchor file that cannot be read, and cancelled tokens. Each row reads the
// same on both systems.
#include "net/client.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher::net {
namespace {

using testing::Gate;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() { m_options.caFile = TestCa::Shared().CaFile(); }

    std::string Url(const std::string& path) const { return m_server.Url() + path; }

    TestServer m_server;
    RequestOptions m_options;
};

// A sink that keeps the head and the body it was given.
struct KeepingSink : BodySink {
    Result<void> Begin(const ResponseHead& h) override {
        head = h;
        return {};
    }
    Result<void> Write(std::span<const std::byte> chunk) override {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    }
    ResponseHead head;
    std::string body;
};

TEST_F(HttpClientTest, ReportsTheFinalHeadAndSendsTheRequestHeaders) {
    Reply partial = Reply::Text("0123456789", 206);
    partial.headers.push_back({"ETag", "\"v1\""});
    partial.headers.push_back({"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"});
    partial.headers.push_back({"Content-Range", "bytes 0-9/100"});
    m_server.Set("/headers", partial);
    m_server.Set("/moved", Reply::Redirect("/headers", 307));
    m_server.Set("/missing", Reply::Text("no such thing", 404));

    KeepingSink sink;
    m_options.headers = {"X-Test: yes", "If-None-Match: \"v0\""};
    // Through a redirect: the head is the final response's, and every hop carries the headers.
    auto head = Stream(Url("/moved"), m_options, sink);
    ASSERT_TRUE(head.has_value()) << head.error().cause.Message();
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->statusText, "206 Partial Content");
    EXPECT_EQ(head->contentLength, 10);
    EXPECT_EQ(head->etag, "\"v1\"");
    EXPECT_EQ(head->lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(head->contentRange, "bytes 0-9/100");
    EXPECT_EQ(sink.head.etag, "\"v1\"");
    EXPECT_EQ(sink.head.status, 206);
    EXPECT_EQ(sink.body, "0123456789");
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.Header("X-Test"), "yes");
        EXPECT_EQ(request.Header("If-None-Match"), "\"v0\"");
    }

    // A failing status is an answer like any other, with its body.
    m_options.headers.clear();
    auto missing = Get(Url("/missing"), m_options);
    ASSERT_TRUE(missing.has_value()) << missing.error().cause.Message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpClientTest, ABodyThatEndsEarlyIsAReadFailure) {
    Reply shortBody = Reply::Text("0123456789");
    shortBody.declaredLength = 1000;
    m_server.Set("/short", shortBody);
    auto response = Get(Url("/short"), m_options);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().stage, RequestStage::Read);
    EXPECT_EQ(response.error().cause.Message(), "transfer closed with 990 bytes remaining to read");
}

TEST_F(HttpClientTest, TheBodyLimitStopsTheRequest) {
    // Refused at its declared length, or at the chunk that goes past the limit.
    Reply chunked = Reply::Large(3 * 1024 * 1024 + 17);
    chunked.chunked = true;
    m_server.Set("/declared", Reply::Large(3 * 1024 * 1024 + 17));
    m_server.Set("/chunked", chunked);
    for (const char* path : {"/declared", "/chunked"}) {
        SCOPED_TRACE(path);
        auto response = Get(Url(path), m_options, 1000);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().stage, RequestStage::Sink);
        EXPECT_EQ(response.error().cause.Message(), "response body exceeds the limit of 1000 bytes");
    }
}

TEST_F(HttpClientTest, ATrustAnchorFileThatCannotBeReadSendsNothing) {
    TempDir dir;
    m_server.Set("/json", Reply::Json(R"({"ok":true})"));
    m_options.caFile = dir.Sub("no/such/ca.pem");
    auto response = Get(Url("/json"), m_options);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().trustStoreFailed);
    EXPECT_EQ(response.error().stage, RequestStage::Send);
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(HttpClientTest, ACancelledTokenSendsNothingAndEndsAHeldTransfer) {
    m_server.Set("/json", Reply::Json(R"({"ok":true})"));
    CancelToken early;
    early.Cancel();
    m_options.cancel = {&early};
    auto none = Get(Url("/json"), m_options);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error().cause, ErrorCode::Canceled));
    EXPECT_EQ(m_server.RequestCount(), 0u);

    // The server stops after 64 KiB and holds the rest; the token is cancelled from another
    // thread once all of those bytes have arrived, when nothing more can come and the request
    // is normally waiting on the held reply, and the request must end all the same.
    Reply held = Reply::Large(4 * 1024 * 1024);
    held.holdAfter = 64 * 1024;
    held.holdGate = std::make_shared<Gate>();
    m_server.Set("/held", held);
    CancelToken token;
    struct Sink : BodySink {
        explicit Sink(CancelToken& t) : token(t) {}
        Result<void> Begin(const ResponseHead&) override { return {}; }
        Result<void> Write(std::span<const std::byte> chunk) override {
            received += chunk.size();
            if (received >= 64u * 1024 && !canceller.joinable()) canceller = std::thread([this] { token.Cancel(); });
            return {};
        }
        ~Sink() override {
            if (canceller.joinable()) canceller.join();
        }
        CancelToken& token;
        std::thread canceller;
        std::uint64_t received = 0;
    } sink(token);
    m_options.cancel = {&token};
    auto stopped = Stream(Url("/held"), m_options, sink);
    held.holdGate->Open();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().stage, RequestStage::Read);
    EXPECT_TRUE(Is(stopped.error().cause, ErrorCode::Canceled)) << stopped.error().cause.Message();
    EXPECT_EQ(stopped.error().cause.Message(), "context canceled");
    EXPECT_GT(sink.received, 0u);
    EXPECT_LE(sink.received, 64u * 1024);
}

}  // namespace
}  // namespace launcher::net
