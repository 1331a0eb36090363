// The rules of the HTTPS client on both roads that use it, the catalogue client and the
// download: each row runs through both, so a rule that drifts apart on one road shows here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/client.h"
#include "net/download.h"
#include "platform/socket.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "fixtures/test_ca.h"
#include "support/test_server.h"

namespace launcher::net {
namespace {

using testing::RecordingContext;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;

constexpr const char* kAppId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUnsupported = "unsupported protocol scheme \"http\"";

// A bare TCP port on 127.0.0.1 that never accepts: the system completes each connection in
// its backlog, where it waits, so the test counts afterwards the connections that were made.
// It takes every connection and never says a word: not even the TLS handshake gets an answer.
class BarePort {
public:
    BarePort() {
        auto listener = platform::Listener::Listen(0);
        if (!listener) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1: " << listener.error().Message();
            return;
        }
        m_listener = std::move(*listener);
    }

    std::string Url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(m_listener ? m_listener->Port() : 0);
    }
    // The connections that waited in the backlog, taken from it.
    int Accepted() {
        if (!m_listener || !m_listener->SetNonBlocking()) return -1;
        int count = 0;
        for (auto next = m_listener->TryAccept(); next && *next; next = m_listener->TryAccept()) ++count;
        return count;
    }

private:
    std::unique_ptr<platform::Listener> m_listener;
};

// One road through the client: what it asks for on a server and how it words a failure.
struct Road {
    const char* name;
    // The download writes a file, which every failure must leave absent.
    bool download;
    // The path (without the query) the road asks for on whatever server it is pointed at.
    std::string path;
    // The full address the road asks for on `origin` ("https://127.0.0.1:<port>").
    std::function<std::string(const std::string& origin)> url;
    // A reply that the road takes as a success, with the name "Served".
    Reply good;
    // Runs the road against `origin`; the error, or none on success.
    std::function<std::optional<Error>(const std::string& origin)> run;
    // The road's words for a request that could not be sent.
    std::function<std::string(const std::string& url, const std::string& reason)> sendFailure;
    // The road's words for an answer whose body could not be read.
    std::function<std::string(const std::string& url, const std::string& reason)> readFailure;
};

class HttpsRulesTest : public ::testing::Test {
protected:
    HttpsRulesTest() {
        const std::string appPath = std::string("/v2/apps/public/") + kAppId;
        m_roads.push_back(Road{
            "catalogue",
            false,
            appPath,
            [appPath](const std::string& origin) { return origin + appPath + "?platform=Win64"; },
            Reply::Json(R"({"data":{"name":"Served"}})"),
            [this](const std::string& origin) -> std::optional<Error> {
                catalogue::ClientOptions options{origin + "/v2", kAppId, TestCa::Shared().CaFile()};
                options.connectTimeout = m_connectTimeout;
                options.stallTimeout = m_stallTimeout;
                auto app = catalogue::GetAppMetadata(m_ctx, *Uuid::Parse(kAppId), options);
                if (!app) return app.error();
                if (app->Name != "Served") return Error("served the wrong record: " + app->Name);
                return std::nullopt;
            },
            [](const std::string& url, const std::string& reason) {
                return "failed to send a HTTP GET request: Get \"" + url + "\": " + reason;
            },
            [](const std::string&, const std::string& reason) { return "failed to read response body: " + reason; },
        });
        m_roads.push_back(Road{
            "download",
            true,
            "/files/app.zip",
            [](const std::string& origin) { return origin + "/files/app.zip"; },
            Reply::Text("Served"),
            [this](const std::string& origin) -> std::optional<Error> {
                auto done = DownloadFile(m_ctx, Target(), origin + "/files/app.zip", nullptr,
                                         DownloadOptions{.caFile = TestCa::Shared().CaFile(),
                                                         .cancel = nullptr,
                                                         .firstRetryDelay = std::chrono::milliseconds(1),
                                                         .connectTimeout = m_connectTimeout,
                                                         .stallTimeout = m_stallTimeout});
                if (!done) return done.error();
                if (TempDir::Read(Target()) != "Served") return Error("wrote the wrong body");
                return std::nullopt;
            },
            [](const std::string& url, const std::string& reason) {
                return "failed to send a HTTP GET request: Get \"" + url + "\": " + reason + "\n";
            },
            [this](const std::string& url, const std::string& reason) {
                return "failed to write a file downloaded " + url + " to " + Target() + ": " + reason + "\n";
            },
        });
    }

    std::string Target() const { return m_dir.Sub("downloads/app.zip"); }

    std::vector<Road> m_roads;
    // The bounds both roads keep: long ones, unless a test sets its own.
    std::chrono::milliseconds m_connectTimeout = ConnectTimeout;
    std::chrono::milliseconds m_stallTimeout = DownloadStallTimeout;
    RecordingContext m_ctx;
    TempDir m_dir;
};

TEST_F(HttpsRulesTest, AnAddressThatIsNotHttpsFailsBeforeAnyConnection) {
    TestServer plain(TestServer::Options{.tls = false});
    BarePort bare;
    TestServer https;
    TestServer relay;
    TestServer hop;

    for (const Road& road : m_roads) {
        SCOPED_TRACE(road.name);
        // The plaintext server would answer with a good record: only the rule stops the road.
        plain.Set(road.path, road.good);

        const struct {
            const char* what;
            std::string origin;  // where the road is pointed
        } cases[] = {
            {"plain http server", plain.Url()},
            {"bare TCP port", bare.Url("http")},
            {"https redirect to plain http", https.Url()},
            {"https redirect to a bare TCP port", hop.Url()},
            {"second https hop redirects to plain http", relay.Url()},
        };
        // The first server sends the road straight to the plaintext server; the relay sends it
        // to a second https hop, which sends it there.
        https.Set(road.path, Reply::Redirect(plain.Url() + road.path + "?from=https"));
        relay.Set(road.path, Reply::Redirect(hop.Url() + "/hop", 307));
        hop.Set(road.path, Reply::Redirect(bare.Url("http") + road.path, 301));
        hop.Set("/hop", Reply::Redirect(plain.Url() + road.path, 308));

        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            m_ctx.Clear();
            if (road.download) m_dir.Write("downloads/app.zip", "old content");
            const std::string expected = road.sendFailure(road.url(c.origin), kUnsupported);

            const std::optional<Error> failure = road.run(c.origin);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->Message(), expected);
            EXPECT_EQ(m_ctx.LogTexts(LogLevel::Error), std::vector<std::string>{expected});
            if (road.download) {
                EXPECT_FALSE(std::filesystem::exists(Target()));
            }
        }
        // The https servers were asked, and sent the road on; nothing plain was ever reached.
        EXPECT_EQ(https.RequestsFor(road.path).size(), 1u);
        EXPECT_EQ(relay.RequestsFor(road.path).size(), 1u);
        EXPECT_EQ(hop.RequestsFor(road.path).size(), 1u);
        EXPECT_EQ(hop.RequestsFor("/hop").size(), 1u);
        https.ClearRequests();
        relay.ClearRequests();
        hop.ClearRequests();
    }
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_EQ(bare.Accepted(), 0);
}

TEST_F(HttpsRulesTest, RedirectsBetweenHttpsServersAreFollowed) {
    TestServer first;
    TestServer second;
    for (const Road& road : m_roads) {
        SCOPED_TRACE(road.name);
        for (const int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(status);
            first.ClearRequests();
            second.ClearRequests();
            m_ctx.Clear();
            // A relative move on the first server, then on to the second under another name.
            first.Set(road.path, Reply::Redirect("/moved", status));
            first.Set("/moved", Reply::Redirect(second.LocalhostUrl() + "/final?x=1", status));
            second.Set("/final", road.good);

            const std::optional<Error> failure = road.run(first.Url());
            EXPECT_FALSE(failure) << failure->Message();
            EXPECT_EQ(first.RequestCount(), 2u);
            ASSERT_EQ(second.RequestCount(), 1u);
            EXPECT_EQ(second.Requests()[0].method, "GET");
            EXPECT_EQ(second.Requests()[0].query, "x=1");
            EXPECT_TRUE(m_ctx.LogTexts(LogLevel::Error).empty());
        }
    }
}

// One redirect rule for both roads: 301, 302, 303, 307 and 308 with a Location are followed;
// any other status is the final response even when it names a Location. A 304 above all: it
// answers a conditional request and never moves it.
TEST_F(HttpsRulesTest, OnlyRedirectStatusesAreFollowedAndA304IsFinal) {
    TestServer origin;
    TestServer elsewhere;

    for (const Road& road : m_roads) {
        SCOPED_TRACE(road.name);
        elsewhere.Set("/elsewhere", road.good);
        const struct {
            int status;
            const char* statusText;  // as the server words it ("Multiple Choice" from the test server)
        } cases[] = {{304, "304 Not Modified"}, {300, "300 Multiple Choice"}, {305, "305 Use Proxy"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.status);
            m_ctx.Clear();
            if (road.download) m_dir.Write("downloads/app.zip", "old content");
            Reply moved = Reply::Text("", c.status);
            moved.headers.emplace_back("Location", elsewhere.Url() + "/elsewhere");
            origin.Set(road.path, moved);

            const std::optional<Error> failure = road.run(origin.Url());
            ASSERT_TRUE(failure);
            // Each road takes the response as the answer: the catalogue reads its empty body,
            // the download refuses its status.
            const std::string expected =
                road.download ? "failed to download file " + road.url(origin.Url()) + " to " + Target() +
                                       ": bad status: " + c.statusText + "\n"
                                 : std::string("failed to unmarshal response: unexpected end of JSON input");
            EXPECT_EQ(failure->Message(), expected);
            EXPECT_EQ(m_ctx.LogTexts(LogLevel::Error), std::vector<std::string>{expected});
            if (road.download) {
                EXPECT_FALSE(std::filesystem::exists(Target()));
            }
        }
        EXPECT_EQ(elsewhere.RequestCount(), 0u);
    }
}

TEST_F(HttpsRulesTest, TooManyRedirectsFailOnBothRoads) {
    TestServer server;
    for (const Road& road : m_roads) {
        SCOPED_TRACE(road.name);
        server.ClearRequests();
        m_ctx.Clear();
        server.Set(road.path, Reply::Redirect("/hop0"));
        for (int i = 0; i < 11; ++i) {
            server.Set("/hop" + std::to_string(i), Reply::Redirect("/hop" + std::to_string(i + 1)));
        }
        server.Set("/hop11", road.good);

        const std::optional<Error> failure = road.run(server.Url());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Message(), road.sendFailure(road.url(server.Url()), "Maximum (10) redirects followed"));
        // The first address and ten redirects were asked for; the eleventh redirect was not taken.
        EXPECT_EQ(server.RequestCount(), 11u);

        // Ten redirects are still within the limit.
        server.Set(road.path, Reply::Redirect("/hop2"));
        const std::optional<Error> tenHops = road.run(server.Url());
        EXPECT_FALSE(tenHops) << tenHops->Message();
    }
}

// A redirect's body is never read on either road: one that never ends must not hold the
// request, and the redirect it carries is followed all the same.
TEST_F(HttpsRulesTest, ARedirectBodyIsNotReadAndTheRedirectIsFollowed) {
    constexpr std::uint64_t kEndless = 1ull << 50;
    TestServer origin;
    TestServer second;
    const auto redirect = [](std::string location, std::optional<std::uint64_t> generated, bool chunked,
                             std::string body) {
        Reply reply = Reply::Redirect(std::move(location), 302);
        reply.generatedSize = generated;
        reply.chunked = chunked;
        reply.body = std::move(body);
        return reply;
    };
    for (const Road& road : m_roads) {
        SCOPED_TRACE(road.name);
        second.Set("/final", road.good);
        origin.Set("/moved", Reply::Redirect(second.Url() + "/final", 307));
        const struct {
            const char* what;
            Reply reply;
        } cases[] = {
            {"a short body and a relative Location", redirect("/moved", std::nullopt, false, "see /moved")},
            {"an endless chunked body", redirect(second.Url() + "/final", kEndless, true, "")},
            {"an endless declared body", redirect(second.Url() + "/final", kEndless, false, "")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            m_ctx.Clear();
            second.ClearRequests();
            origin.Set(road.path, c.reply);

            const std::optional<Error> failure = road.run(origin.Url());
            EXPECT_FALSE(failure) << failure->Message();
            EXPECT_EQ(second.RequestsFor("/final").size(), 1u);
            EXPECT_TRUE(m_ctx.LogTexts(LogLevel::Error).empty());
        }
    }
}

// No request waits for ever: a server that takes the connection and never completes the
// handshake, one that never sends the head, and one whose body stops each fail within their
// bounds on both roads, with words that say which; the next request to a server that answers
// works.
TEST_F(HttpsRulesTest, ARequestThatHearsNothingFailsWithinItsBounds) {
    BarePort silent;
    TestServer server;
    TestServer good;
    auto never = std::make_shared<testing::Gate>();
    Reply noHead = Reply::Large(100000);
    noHead.holdBeforeHeaders = never;
    Reply stopped = Reply::Large(100000);
    stopped.holdAfter = 10;
    stopped.holdGate = never;
    // The bound that a row is about is short; the other is long, since a server that answers
    // may still take a while on a busy machine.
    constexpr std::chrono::milliseconds kShort(1000);
    constexpr std::chrono::milliseconds kLong(10000);

    for (const Road& road : m_roads) {
        SCOPED_TRACE(road.name);
        good.Set(road.path, road.good);
        const struct {
            const char* what;
            std::string origin;
            std::optional<Reply> reply;
            std::chrono::milliseconds connect, stall;
            bool read;  // the head came: the body could not be read
            std::string reason;
        } cases[] = {
            {"no handshake", silent.Url("https"), std::nullopt, kShort, kLong, false, "no connection within 1 s"},
            {"no head", server.Url(), noHead, kLong, kShort, false, "no data received for 1 s"},
            {"a body that stops", server.Url(), stopped, kLong, kShort, true, "no data received for 1 s"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            m_ctx.Clear();
            if (c.reply) server.Set(road.path, *c.reply);
            m_connectTimeout = c.connect;
            m_stallTimeout = c.stall;
            const std::string url = road.url(c.origin);
            const std::string expected = c.read ? road.readFailure(url, c.reason) : road.sendFailure(url, c.reason);

            const std::optional<Error> failure = road.run(c.origin);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->Message(), expected);
            EXPECT_EQ(m_ctx.LogTexts(LogLevel::Error), std::vector<std::string>{expected});

            m_connectTimeout = m_stallTimeout = kLong;
            const std::optional<Error> next = road.run(good.Url());
            EXPECT_FALSE(next) << next->Message();
        }
    }
}

}  // namespace
}  // namespace launcher::net
