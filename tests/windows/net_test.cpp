// The HTTPS client on WinHTTP and DownloadFile, against loopback servers on the Linux side
// (tests/support/windows_test_server.cpp), which hands their addresses over in the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "net/client.h"
#include "net/download.h"
#include "platform/file.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"

namespace launcher::net {
namespace {

using testing::RecordingContext;
using testing::TempDir;

// An unset variable comes back as an empty string, because building a std::string from the null
// pointer getenv returns would be undefined. SetUp tells a run without servers by that emptiness.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The Linux side's generated bodies (support/test_server.cpp), byte by byte.
char patternByte(std::uint64_t offset) { return static_cast<char>((offset * 7 + offset / 251) % 251); }

// Holds the servers' addresses and the options that the requests share. gtest builds a new fixture
// for each test, so a test may overwrite m_options without the change reaching another one.
class WindowsNet : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test's body from running. Only m_https is
        // looked at, so the other addresses are taken to be set whenever this one is.
        if (m_https.empty()) GTEST_SKIP() << "run through windows_test_server";
        // Get and Stream receive the anchor through m_options; the download tests build their own
        // DownloadOptions and have to pass m_ca themselves.
        m_options.caFile = m_ca;
    }
    std::string url(const std::string& path) const { return m_https + path; }

    const std::string m_https = env("LAUNCHER_TEST_HTTPS");
    const std::string m_untrusted = env("LAUNCHER_TEST_UNTRUSTED");
    const std::string m_http = env("LAUNCHER_TEST_HTTP");
    const std::string m_silent = env("LAUNCHER_TEST_SILENT");
    const std::string m_ca = env("LAUNCHER_TEST_CA");
    RequestOptions m_options;
};

TEST_F(WindowsNet, GetsABodyFromAServerSignedByTheExtraAnchor) {
    auto response = Get(url("/json"), m_options);
    // The text after << is evaluated only when the assertion fails, so error() is never asked of a
    // response that holds a value. The same pattern recurs throughout these tests.
    ASSERT_TRUE(response.has_value()) << response.error().cause.Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"ok":true})");
}

TEST_F(WindowsNet, RefusesAServerThatNoAnchorVouchesFor) {
    auto response = Get(m_untrusted + "/json", m_options);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().stage, RequestStage::Send);
    // Only the start of the message is compared; the words after the colon are left open.
    EXPECT_TRUE(response.error().cause.Message().starts_with("Get \"" + m_untrusted + "/json\": "))
        << response.error().cause.Message();
    // Without the anchor, the system's store alone knows neither CA.
    RequestOptions systemOnly;
    systemOnly.caFile.clear();
    // The first test gets a body from this same address with the anchor in place, so the failure
    // here comes down to the missing anchor.
    auto trusted = Get(url("/json"), systemOnly);
    ASSERT_FALSE(trusted.has_value());
    EXPECT_EQ(trusted.error().stage, RequestStage::Send);
}

TEST_F(WindowsNet, AnUnreadableAnchorFileSendsNothing) {
    m_options.caFile = "C:/no/such/ca.pem";
    auto response = Get(url("/json"), m_options);
    ASSERT_FALSE(response.has_value());
    // A refused certificate also reports the Send stage, so this flag is what tells an unreadable
    // anchor file from a server that is not trusted.
    EXPECT_TRUE(response.error().trustStoreFailed);
    EXPECT_EQ(response.error().stage, RequestStage::Send);
}

TEST_F(WindowsNet, OnlyHttpsIsSpoken) {
    auto plain = Get(m_http + "/json", m_options);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().stage, RequestStage::Send);
    // The first hop is HTTPS and is answered; the scheme has to be checked again for the
    // redirect's target. The failure counts as Send although one reply had already come.
    auto redirected = Get(url("/redirect-to-http"), m_options);
    ASSERT_FALSE(redirected.has_value());
    EXPECT_EQ(redirected.error().stage, RequestStage::Send);
    EXPECT_NE(redirected.error().cause.Message().find("unsupported protocol scheme \"http\""), std::string::npos)
        << redirected.error().cause.Message();
}

TEST_F(WindowsNet, FollowsTheRedirectStatusesOnly) {
    for (const char* path : {"/redirect", "/redirect-absolute"}) {
        auto response = Get(url(path), m_options);
        ASSERT_TRUE(response.has_value()) << path << ": " << response.error().cause.Message();
        EXPECT_EQ(response->body, R"({"ok":true})") << path;
    }
    // This body differs from the one /json gives, which shows that the relative target led to an
    // address of its own.
    auto relative = Get(url("/redirect-relative/here"), m_options);
    ASSERT_TRUE(relative.has_value()) << relative.error().cause.Message();
    EXPECT_EQ(relative->body, R"({"again":true})");

    // 304 lies in the 3xx range but is no redirect to follow, so it must come back as an ordinary
    // response with its status.
    auto notModified = Get(url("/not-modified"), m_options);
    ASSERT_TRUE(notModified.has_value());
    EXPECT_EQ(notModified->status, 304);

    // A redirect to itself would go on forever; the client gives up after 10 hops and returns an
    // error, not the last redirect's reply.
    auto loop = Get(url("/redirect-loop"), m_options);
    ASSERT_FALSE(loop.has_value());
    EXPECT_NE(loop.error().cause.Message().find("Maximum (10) redirects followed"), std::string::npos);
}

TEST_F(WindowsNet, ReportsTheFinalHeadAndSendsTheRequestHeaders) {
    // Keeps the head given to Begin, to be compared with the one Stream returns, and appends each
    // chunk, since a body may arrive in several pieces.
    struct Sink : BodySink {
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
    } sink;
    // The server echoes both headers in its reply's body, so the comparison of sink.body below
    // proves that they were sent with their values unchanged, quotes included.
    m_options.headers = {"X-Test: yes", "If-None-Match: \"v0\""};
    auto head = Stream(url("/headers"), m_options, sink);
    ASSERT_TRUE(head.has_value()) << head.error().cause.Message();
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->statusText, "206 Partial Content");
    EXPECT_EQ(head->etag, "\"v1\"");
    EXPECT_EQ(head->lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(head->contentRange, "bytes 0-9/100");
    EXPECT_EQ(sink.head.etag, "\"v1\"");
    EXPECT_EQ(sink.body, "x-test=yes;if-none-match=\"v0\"");
    // Without this the request for /missing would carry the two headers as well.
    m_options.headers.clear();

    auto missing = Get(url("/missing"), m_options);
    // An HTTP error status is no failure of the request: the response has a value, and the caller
    // has to look at status.
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(WindowsNet, ABodyThatEndsEarlyIsAReadFailure) {
    auto response = Get(url("/short"), m_options);
    ASSERT_FALSE(response.has_value());
    // Read, not Send: the head had arrived and the connection ended before the whole body did.
    EXPECT_EQ(response.error().stage, RequestStage::Read);
}

TEST_F(WindowsNet, TheBodyLimitStopsTheRequest) {
    // The third argument caps the body at 1000 bytes, far below the 3145745 bytes that the
    // download test expects from the same address. Passing the cap is reported as a Sink failure,
    // which sets it apart from a broken connection.
    auto response = Get(url("/large"), m_options, 1000);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().stage, RequestStage::Sink);
    EXPECT_EQ(response.error().cause.Message(), "response body exceeds the limit of 1000 bytes");
}

TEST_F(WindowsNet, ACancelledTokenSendsNothingAndEndsAHeldTransfer) {
    CancelToken early;
    early.Cancel();
    // The options hold the token's address, so the token has to outlive the request.
    m_options.cancel = {&early};
    auto none = Get(url("/json"), m_options);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error().cause, ErrorCode::Canceled));

    // The server stops after 64 KiB and holds the rest; the token is cancelled from another
    // thread once all of those bytes have arrived, when nothing more can come and the request
    // is normally waiting on the held reply, and the request must end all the same.
    CancelToken token;
    struct Sink : BodySink {
        explicit Sink(CancelToken& t) : token(t) {}
        Result<void> Begin(const ResponseHead&) override { return {}; }
        Result<void> Write(std::span<const std::byte> chunk) override {
            received += chunk.size();
            // The thread starts when received reaches 65536. The joinable check keeps it to one
            // thread: assigning to a std::thread that is still joinable would terminate the
            // program.
            if (received >= 64u * 1024 && !canceller.joinable()) canceller = std::thread([this] { token.Cancel(); });
            return {};
        }
        // Destroying a joinable thread terminates the program, so it is joined first. The sink is
        // declared after the token and therefore destroyed before it, which means the thread has
        // finished while the token still exists.
        ~Sink() override {
            if (canceller.joinable()) canceller.join();
        }
        CancelToken& token;
        std::thread canceller;
        std::uint64_t received = 0;
    } sink(token);
    m_options.cancel = {&token};
    auto held = Stream(url("/held"), m_options, sink);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().stage, RequestStage::Read);
    EXPECT_TRUE(Is(held.error().cause, ErrorCode::Canceled)) << held.error().cause.Message();
    EXPECT_GT(sink.received, 0u);
    EXPECT_LE(sink.received, 64u * 1024);
}

TEST_F(WindowsNet, DownloadsAFileWithProgress) {
    TempDir dir;
    RecordingContext ctx;
    DownloadProgressTracker tracker;
    std::uint64_t calls = 0;
    // The lambda counts through a reference, so calls has to live as long as the tracker may
    // report.
    tracker.Progress = [&](std::uint64_t, std::uint64_t) { ++calls; };
    const std::string target = dir.Sub("downloads/app.zip");
    auto done = DownloadFile(ctx, target, url("/large"), &tracker, DownloadOptions{.caFile = m_ca, .cancel = nullptr});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    // 3 * 1048576 + 17 = 3145745 bytes; the odd 17 keeps the size from being a multiple of any
    // usual buffer size, so the last piece is a partial one.
    const std::uint64_t size = 3 * 1024 * 1024 + 17;
    EXPECT_EQ(tracker.Current, size);
    EXPECT_EQ(tracker.Total, size);
    EXPECT_GT(calls, 0u);
    auto body = platform::ReadFile(target, 8 * 1024 * 1024);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    // This has to stop the test on a mismatch, because the loop below indexes the body up to size.
    ASSERT_EQ(body->size(), size);
    bool same = true;
    // The loop ends at the first wrong byte. The pattern shifts by one every 251 bytes: offset 0
    // gives 0, offset 251 gives (1757 + 1) % 251 = 1, so a lost or repeated block of 251 bytes
    // would show.
    for (std::uint64_t i = 0; i < size && same; ++i) same = (*body)[i] == patternByte(i);
    EXPECT_TRUE(same);

    // A body without a declared length.
    DownloadProgressTracker chunkedTracker;
    auto chunked = DownloadFile(ctx, dir.Sub("chunked.bin"), url("/chunked"), &chunkedTracker,
                                DownloadOptions{.caFile = m_ca, .cancel = nullptr});
    ASSERT_TRUE(chunked.has_value()) << chunked.error().Message();
    EXPECT_EQ(chunkedTracker.Current, 200000u);
    // This is the largest 64-bit unsigned value. Without a declared length Total is no byte count,
    // while Current still ends at the bytes received.
    EXPECT_EQ(chunkedTracker.Total, 18446744073709551615u);
}

TEST_F(WindowsNet, ADownloadFromAnUntrustedServerFails) {
    TempDir dir;
    RecordingContext ctx;
    auto done = DownloadFile(ctx, dir.Sub("x.bin"), m_untrusted + "/json", nullptr,
                             DownloadOptions{.caFile = m_ca, .cancel = nullptr});
    ASSERT_FALSE(done.has_value());
}

// A redirect's body is never read: one that never ends does not hold the request.
TEST_F(WindowsNet, ARedirectBodyIsNotRead) {
    for (const char* path : {"/redirect-endless-chunked", "/redirect-endless-declared"}) {
        auto response = Get(url(path), m_options);
        ASSERT_TRUE(response.has_value()) << path << ": " << response.error().cause.Message();
        EXPECT_EQ(response->body, R"({"ok":true})") << path;
    }
}

// A port that never completes the handshake, a server that never sends the head and a body
// that stops each end the request within their bounds, with words that say which.
TEST_F(WindowsNet, ARequestThatHearsNothingFailsWithinItsBounds) {
    constexpr std::chrono::milliseconds kShort(1000);
    constexpr std::chrono::milliseconds kLong(10000);
    // In each case one bound is 1 s and the other 10 s, so the "1 s" in the expected message shows
    // which of them ended the request. Waiting for the head falls under the stall bound, yet its
    // stage is Send; only the stopped body gives Read.
    const struct {
        const char* what;
        std::string url;
        std::chrono::milliseconds connect, stall;
        RequestStage stage;
        std::string message;
    } cases[] = {
        {"no handshake", m_silent + "/json", kShort, kLong, RequestStage::Send,
         "Get \"" + m_silent + "/json\": no connection within 1 s"},
        {"no head", url("/no-head"), kLong, kShort, RequestStage::Send,
         "Get \"" + url("/no-head") + "\": no data received for 1 s"},
        {"a body that stops", url("/stalled"), kLong, kShort, RequestStage::Read, "no data received for 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_options.connectTimeout = c.connect;
        m_options.stallTimeout = c.stall;
        auto response = Get(c.url, m_options);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().stage, c.stage);
        EXPECT_EQ(response.error().cause.Message(), c.message);

        // Both bounds go back to 10 s, and an ordinary request must then succeed: a timed-out one
        // leaves nothing behind that blocks the next.
        m_options.connectTimeout = m_options.stallTimeout = kLong;
        auto next = Get(url("/json"), m_options);
        EXPECT_TRUE(next.has_value()) << next.error().cause.Message();
    }
}

// A download takes at most the expected size: an endless body fails at it and leaves no more
// than that on disk; a body that stops fails within the stall bound; the next download works.
TEST_F(WindowsNet, ADownloadEndsWithinItsBounds) {
    TempDir dir;
    RecordingContext ctx;
    const std::string target = dir.Sub("downloads/app.zip");
    auto endless = DownloadFile(ctx, target, url("/endless-chunked"), nullptr,
                                DownloadOptions{.caFile = m_ca, .cancel = nullptr, .expectedSize = 1024});
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().Message(), "failed to write a file downloaded " + url("/endless-chunked") + " to " +
                                             target + ": response body exceeds the expected size of 1024 bytes\n");
    // The failed download leaves its file in place, so reading it must succeed; what it holds may
    // be less than 1024 bytes but not more.
    auto kept = platform::ReadFile(target, 1 << 20);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    EXPECT_LE(kept->size(), 1024u);

    // With retries at 0 a single attempt is made, so one stall of 1 s decides the result. It
    // writes to the same target as the failed download before it.
    auto stalled = DownloadFile(ctx, target, url("/stalled"), nullptr,
                                DownloadOptions{.caFile = m_ca,
                                                .cancel = nullptr,
                                                .retries = 0,
                                                .stallTimeout = std::chrono::seconds(1)});
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().Message(), "failed to write a file downloaded " + url("/stalled") + " to " + target +
                                             ": no data received for 1 s\n");

    // The expected size equals the body's 3145745 bytes exactly, so reaching the bound is allowed
    // and only going past it fails. The target is again the file that the two failures used.
    auto next = DownloadFile(ctx, target, url("/large"), nullptr,
                             DownloadOptions{.caFile = m_ca, .cancel = nullptr, .expectedSize = 3 * 1024 * 1024 + 17});
    EXPECT_TRUE(next.has_value()) << next.error().Message();
}

}  // namespace
}  // namespace launcher::net
