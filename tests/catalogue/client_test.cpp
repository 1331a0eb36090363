// The catalogue client against a real loopback HTTPS server: the exact URLs it asks for, what
// counts as success, and the exact text of every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "catalogue/client.h"
#include "support/constants.h"
#include "support/recording_context.h"
#include "fixtures/test_ca.h"
#include "support/test_server.h"

namespace launcher::catalogue {
namespace {

using testing::RecordingContext;
using testing::Reply;
using testing::TestCa;
using testing::TestServer;

using testing::kLauncherId;
using testing::kAppId;
using testing::kLauncherPath;
using testing::kAppsPath;
using testing::kAppPath;

// The parse result is dereferenced unchecked, so the text must be a well-formed id. Pass only
// literals that are known to parse.
Uuid uuid(const char* text) { return *Uuid::Parse(text); }

// The error of a result that should have failed; a success becomes an error that names it.
template <class T>
Error errorOf(const Result<T>& result) {
    return result ? Error("unexpected success") : result.error();
}

// GoogleTest builds a new fixture object for each test, so the replies that were set, the requests
// recorded and the logged errors do not carry over from one test to the next. Within a test they
// do add up, which is why the loops below clear them before each case.
class ClientTest : public ::testing::Test {
protected:
    // The values are positional, so they depend on the member order of ClientOptions: base
    // address, launcher id, CA file. The base ends in /v2, and for that reason the paths the
    // server sees start with it. The CA file is what makes the server's certificate acceptable.
    // The response size limit keeps its default.
    ClientOptions options() const { return ClientOptions{server.Url() + "/v2", kLauncherId, TestCa::Shared().CaFile()}; }

    // Tests compare this whole list at once, so a missing, extra or reordered error line fails
    // them as surely as a wrong text does.
    std::vector<std::string> errorLogs() const { return ctx.LogTexts(LogLevel::Error); }

    TestServer server;
    RecordingContext ctx;
};

// A launcher id comes from the argument unless that is NilUuid, in which case the configured text
// is used. That text is parsed and written out again: the braced upper-case form ends up in the
// same lower-case path as the plain one, while text that does not parse is sent as the all-zero id
// and is not an error.
TEST_F(ClientTest, EachOperationAsksForItsExactUrlWithOnlyTheJsonHeader) {
    ClientOptions braced = options();
    braced.launcherId = "{1B4E28BA-2FA1-4D3B-A3F5-EF19E0E3A8B1}";
    ClientOptions notUuid = options();
    notUuid.launcherId = "not-a-uuid";

    const struct {
        const char* name;
        // The lambdas capture ctx, braced and notUuid by reference, so they may run only while
        // this test body is active. Wrapping them hides the different result types behind one
        // bool.
        std::function<bool()> call;
        // Path and query are kept apart because the server records them separately and its replies
        // are registered by path alone. The order of the query parameters is part of the
        // expectation. Offsets and limits appear in plain decimal, with no clamping at -20 or at
        // 9223372036854775807, the largest signed 64-bit value.
        std::string path;
        std::string query;
    } cases[] = {
        {"launcher, configured id", [&] { return GetLauncherMetadata(ctx, NilUuid, options()).has_value(); },
         kLauncherPath, "platform=Win64"},
        {"launcher, id in another text form", [&] { return GetLauncherMetadata(ctx, NilUuid, braced).has_value(); },
         kLauncherPath, "platform=Win64"},
        {"launcher, given id wins", [&] { return GetLauncherMetadata(ctx, uuid(kAppId), options()).has_value(); },
         "/v2/launchers/public/6ba7b810-9dad-11d1-80b4-00c04fd430c8", "platform=Win64"},
        {"launcher, id that does not parse", [&] { return GetLauncherMetadata(ctx, NilUuid, notUuid).has_value(); },
         "/v2/launchers/public/00000000-0000-0000-0000-000000000000", "platform=Win64"},
        {"apps, first page", [&] { return IndexLauncherApps(ctx, 0, 100, NilUuid, options()).has_value(); },
         kAppsPath, "platform=Win64&offset=0&limit=100"},
        {"apps, negative values unchanged", [&] { return IndexLauncherApps(ctx, -1, -20, NilUuid, options()).has_value(); },
         kAppsPath, "platform=Win64&offset=-1&limit=-20"},
        {"apps, id that does not parse", [&] { return IndexLauncherApps(ctx, 5, 9223372036854775807, NilUuid, notUuid).has_value(); },
         "/v2/launchers/public/00000000-0000-0000-0000-000000000000/apps",
         "platform=Win64&offset=5&limit=9223372036854775807"},
        {"app", [&] { return GetAppMetadata(ctx, uuid(kAppId), options()).has_value(); }, kAppPath, "platform=Win64"},
    };
    // Each path answers; a request for any other path gets 404 and fails the call.
    for (const auto& c : cases) server.Set(c.path, Reply::Json(R"({"data":null})"));
    // The reply with a null data member suits all three operations, as both a record and a list
    // accept it. A call that builds a wrong path therefore shows up as a failed call and not only
    // as a mismatch in the comparison below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share a path, so old requests must go first; otherwise the count of one
        // below would include earlier calls.
        server.ClearRequests();
        EXPECT_TRUE(c.call());
        const auto requests = server.Requests();
        // This has to be an ASSERT: the lines after it index the first request, which does not
        // exist if nothing was sent.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
        EXPECT_FALSE(requests[0].HasHeader("Authorization"));
        EXPECT_FALSE(requests[0].HasHeader("Cookie"));
        EXPECT_EQ(requests[0].body, "");
    }
    // The context is not cleared inside the loop, so this one check covers every case above.
    EXPECT_TRUE(errorLogs().empty());
}

// An id that is missing altogether is an error raised before anything is sent, unlike an id that
// is present but does not parse, which the previous test shows going out as all zeros. For an app
// there is no configured fallback, so NilUuid alone means missing.
TEST_F(ClientTest, MissingIdsFailWithoutARequest) {
    ClientOptions noId = options();
    noId.launcherId = "";

    auto launcher = GetLauncherMetadata(ctx, NilUuid, noId);
    ASSERT_FALSE(launcher);
    EXPECT_EQ(launcher.error().Message(), "launcher id is not set");
    // The sentinel check lets callers tell this failure from others without comparing message
    // text.
    EXPECT_TRUE(Is(launcher.error(), ErrLauncherIdNotSet));

    auto apps = IndexLauncherApps(ctx, 0, 100, NilUuid, noId);
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error().Message(), "launcher id is not set");

    auto app = GetAppMetadata(ctx, NilUuid, options());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Message(), "app id is not set");
    EXPECT_TRUE(Is(app.error(), ErrAppIdNotSet));
    // A request never sent says nothing about the catalogue.
    EXPECT_FALSE(IsCatalogueFailure(app.error()));
    EXPECT_FALSE(IsCatalogueFailure(launcher.error()));

    EXPECT_EQ(server.RequestCount(), 0u);
    // One line for each failed call, in call order: launcher, apps, app. The client logs its
    // failures itself, even those that happen before a request.
    EXPECT_EQ(errorLogs(),
              (std::vector<std::string>{"launcher id is not set", "launcher id is not set", "app id is not set"}));

    // A given launcher id needs no configured one.
    server.Set("/v2/launchers/public/6ba7b810-9dad-11d1-80b4-00c04fd430c8", Reply::Json(R"({"data":{}})"));
    // The configured launcher id is still unset here, so success proves that it is consulted only
    // when the argument is NilUuid.
    EXPECT_TRUE(GetLauncherMetadata(ctx, uuid(kAppId), noId));
}

// The message is made of a prefix for the operation, the full address with its query, the numeric
// status and the body. The body is appended as received: the newline at the end of the app reply
// is still there in the expected text, and the JSON of the apps reply is shown raw, not decoded.
TEST_F(ClientTest, StatusOf400OrAboveFailsWithUrlCodeAndBody) {
    server.Set(kLauncherPath, Reply::Text("launcher gone", 404));
    server.Set(kAppsPath, Reply::Json(R"({"status":"error","message":"bad"})", 400));
    server.Set(kAppPath, Reply::Text("no such app\n", 404));
    const std::string base = server.Url();

    const struct {
        const char* name;
        // errorOf turns an unexpected success into an error with its own text, so such a case
        // fails on the message comparison instead of reading an error that is not there.
        std::function<Error()> call;
        std::string message;
    } cases[] = {
        {"launcher", [&] { return errorOf(GetLauncherMetadata(ctx, NilUuid, options())); },
         "failed to get launcher metadata from " + base + kLauncherPath +
             "?platform=Win64, status code: 404, content: launcher gone"},
        {"apps", [&] { return errorOf(IndexLauncherApps(ctx, 0, 100, NilUuid, options())); },
         "failed to get launcher apps metadata from " + base + kAppsPath +
             "?platform=Win64&offset=0&limit=100, status code: 400, content: "
             R"({"status":"error","message":"bad"})"},
        {"app", [&] { return errorOf(GetAppMetadata(ctx, uuid(kAppId), options())); },
         "failed to get app metadata from " + base + kAppPath +
             "?platform=Win64, status code: 404, content: no such app\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing here makes the log comparison at the end of the loop mean exactly one line for
        // this call.
        ctx.Clear();
        const Error err = c.call();
        EXPECT_EQ(err.Message(), c.message);
        // Its only cause is the status in words, for a player, which names the failure's kind.
        ASSERT_NE(err.Cause(), nullptr);
        // Wrapping one side in std::string makes this compare characters; two const char pointers
        // would be compared by address. Only the apps case was set up with 400, the other two with
        // 404.
        EXPECT_EQ(err.Cause()->Message(), std::string("the server answered ") + (c.name == std::string("apps") ? "400" : "404"));
        EXPECT_EQ(err.Cause()->Cause(), nullptr);
        EXPECT_EQ(err.Cause()->Code(), ErrorCode::HttpStatus);
        EXPECT_TRUE(IsCatalogueFailure(err));
        EXPECT_EQ(errorLogs(), std::vector<std::string>{c.message});
    }
}

// The boundary is 400 alone: 399 still has its body decoded, and so does an unusual code such as
// 299. Reading the name back shows that the body was used and not just that the call returned
// without error.
TEST_F(ClientTest, EveryStatusBelow400IsASuccess) {
    for (const int status : {200, 201, 203, 299, 302, 399}) {
        SCOPED_TRACE(status);
        // A 3xx without a Location is a final response.
        server.Set(kAppPath, Reply::Json(R"({"data":{"name":"Game"}})", status));
        auto app = GetAppMetadata(ctx, uuid(kAppId), options());
        ASSERT_TRUE(app) << app.error().Message();
        EXPECT_EQ(app->Name, "Game");
    }
}

// An empty body and one cut off in the middle of a string give the same error, since both end
// before a JSON value is complete. The prefix is added by the client, while the cause keeps the
// decoder's bare words. The kind is Malformed, which counts as a failure of the catalogue even
// though the status was a success.
TEST_F(ClientTest, BodiesThatDoNotDecodeFail) {
    const struct {
        const char* body;
        std::string message;
    } cases[] = {
        {"", "failed to unmarshal response: unexpected end of JSON input"},
        {R"({"data":{"name":"Ga)", "failed to unmarshal response: unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ctx.Clear();
        server.Set(kAppPath, Reply::Json(c.body));
        auto app = GetAppMetadata(ctx, uuid(kAppId), options());
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().Message(), c.message);
        ASSERT_NE(app.error().Cause(), nullptr);
        EXPECT_EQ(app.error().Cause()->Message(), "unexpected end of JSON input");
        EXPECT_EQ(app.error().Code(), ErrorCode::Malformed);
        EXPECT_TRUE(IsCatalogueFailure(app.error()));
        EXPECT_EQ(errorLogs(), std::vector<std::string>{c.message});
    }

    // A value of the wrong kind: the decoder's own words follow the prefix.
    server.Set(kAppPath, Reply::Json(R"({"data":{"name":7}})"));
    // Only the prefix is compared, so the decoder may word its complaint about a number in place
    // of a string as it likes.
    auto wrongKind = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_FALSE(wrongKind);
    EXPECT_TRUE(wrongKind.error().Message().starts_with("failed to unmarshal response: ")) << wrongKind.error().Message();
}

// A body of exactly `size` bytes that decodes as an application named with 'x's.
constexpr std::string_view kAppBodyHead = R"({"data":{"name":")";
constexpr std::string_view kAppBodyTail = R"("}})";
// The head is 17 bytes and the tail 3, so a size of 1000 gives a name of 980 letters. The size
// must be at least 20: the subtraction is unsigned, and a smaller value would wrap round to a huge
// length.
std::string appBodyOfSize(std::size_t size) {
    return std::string(kAppBodyHead) + std::string(size - kAppBodyHead.size() - kAppBodyTail.size(), 'x') +
           std::string(kAppBodyTail);
}

// The limit is inclusive: with 1000 allowed, a body of 1000 bytes is read and one of 1001 is
// refused. Both are tried with and without a declared length, because without one the client can
// find out the size only by counting what arrives.
TEST_F(ClientTest, AnswersAboveTheSizeLimitFailNamingIt) {
    EXPECT_EQ(ClientOptions{}.maxResponseSize, 64u * 1024 * 1024);

    ClientOptions limited = options();
    limited.maxResponseSize = 1000;
    const std::string tooLarge = "failed to read response body: response body exceeds the limit of 1000 bytes";
    // A chunked reply carries no declared length, which forces the client to count.
    auto chunked = [](std::string body, int status = 200) {
        Reply reply = Reply::Json(std::move(body), status);
        reply.chunked = true;
        return reply;
    };

    const struct {
        const char* name;
        Reply reply;
        std::string error;  // empty: the application named with 'x's is read
    } cases[] = {
        {"exactly the limit", Reply::Json(appBodyOfSize(1000)), ""},
        {"exactly the limit, no declared length", chunked(appBodyOfSize(1000)), ""},
        {"one byte more", Reply::Json(appBodyOfSize(1001)), tooLarge},
        {"one byte more, no declared length", chunked(appBodyOfSize(1001)), tooLarge},
        {"an error status reads its body under the same limit", Reply::Text(std::string(1001, 'e'), 404), tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        // The last case answers 404 with 1001 bytes and expects the size error, not the status
        // error: the body is read before the status message can be built, so the limit takes
        // effect first.
        server.Set(kAppPath, c.reply);
        auto app = GetAppMetadata(ctx, uuid(kAppId), limited);
        if (c.error.empty()) {
            ASSERT_TRUE(app) << app.error().Message();
            // 980 letters, the 1000 bytes less the 20 of surrounding JSON; a body cut at the limit
            // would not give this name.
            EXPECT_EQ(app->Name, std::string(1000 - kAppBodyHead.size() - kAppBodyTail.size(), 'x'));
            EXPECT_TRUE(errorLogs().empty());
        } else {
            ASSERT_FALSE(app);
            EXPECT_EQ(app.error().Message(), c.error);
            ASSERT_NE(app.error().Cause(), nullptr);
            EXPECT_EQ(app.error().Cause()->Message(), "response body exceeds the limit of 1000 bytes");
            EXPECT_EQ(app.error().Code(), ErrorCode::Malformed);
            EXPECT_EQ(errorLogs(), std::vector<std::string>{c.error});
        }
    }
}

// The previous test would also pass if the client read everything and measured it afterwards. Here
// the rest of a body of 1000000 bytes is withheld, so only a client that stops early can finish.
TEST_F(ClientTest, ABodyIsNotReadPastTheSizeLimit) {
    ClientOptions limited = options();
    limited.maxResponseSize = 50000;
    // Each answer stops at a gate that only the test opens: the client must give up on what
    // came before it. A declared length above the limit is refused at the first byte.
    const struct {
        const char* name;
        bool chunked;
        // The number of bytes sent before the server waits at the gate. One byte is enough when
        // the length is declared, because the header already exceeds 50000. Without it the client
        // must first receive more than the limit, and 120000 bytes are well past that.
        std::uint64_t holdAfter;
    } cases[] = {
        {"declared length", false, 1},
        {"no declared length", true, 120000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        Reply endless = Reply::Json(appBodyOfSize(1000000));
        endless.chunked = c.chunked;
        endless.holdAfter = c.holdAfter;
        endless.holdGate = std::make_shared<testing::Gate>();
        server.Set(kAppPath, endless);

        // The call runs on its own thread so that this one can put a time limit on it and open the
        // gate.
        auto call = std::async(std::launch::async, [&] { return GetAppMetadata(ctx, uuid(kAppId), limited); });
        const bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The gate must open before the assertion. The future from std::async waits in its
        // destructor for the call to end, so returning early from a failed ASSERT with the gate
        // still shut would hang the test instead of failing it. The server's copy of the reply
        // shares this gate through the shared_ptr.
        endless.holdGate->Open();
        ASSERT_TRUE(ended);
        auto app = call.get();
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().Message(), "failed to read response body: response body exceeds the limit of 50000 bytes");
    }
}

// Repair happens before decoding, so bad bytes inside a string do not make the JSON invalid. In
// the description, E9 followed by a space gives one replacement, the surrogate ED A0 80 gives
// three, and the cut-off F0 9F 98 gives one without swallowing the closing quote that follows it.
TEST_F(ClientTest, IllFormedUtf8IsReadAsReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    server.Set(kAppPath, Reply::Json("{\"data\":{\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"name\":\"Caf\xC3\xA9\","
                                     "\"description\":\"caf\xE9 \xED\xA0\x80 tr\xC3\xA8s \xF0\x9F\x98\"}}"));
    server.Set(kAppsPath, Reply::Json("{\"data\":[{\"name\":\"A\xFF\"},{\"name\":\"B\"}]}"));
    server.Set(kLauncherPath, Reply::Text("gone \x80\xC0\xAF", 404));

    auto app = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_TRUE(app) << app.error().Message();
    // The bad bytes are replaced; the good text around them and the other fields stay.
    EXPECT_EQ(app->Description, "caf" + R + " " + R + R + R + " tr\xC3\xA8s " + R);
    EXPECT_EQ(app->Name, "Caf\xC3\xA9");
    EXPECT_EQ(app->Id, uuid(kAppId));

    auto apps = IndexLauncherApps(ctx, 0, 100, NilUuid, options());
    ASSERT_TRUE(apps) << apps.error().Message();
    // The result holds an optional list, hence the two checks here and the double dereference
    // below: one for the result, one for the optional.
    ASSERT_TRUE(apps->has_value());
    ASSERT_EQ((*apps)->size(), 2u);
    EXPECT_EQ((**apps)[0].Name, "A" + R);
    EXPECT_EQ((**apps)[1].Name, "B");
    EXPECT_TRUE(errorLogs().empty());

    // The body of a failed answer is shown repaired too.
    auto launcher = GetLauncherMetadata(ctx, NilUuid, options());
    ASSERT_FALSE(launcher);
    EXPECT_EQ(launcher.error().Message(), "failed to get launcher metadata from " + server.Url() + kLauncherPath +
                                              "?platform=Win64, status code: 404, content: gone " + R + R + R);
}

// The status and message members of the envelope do not decide the outcome; even "error" passes as
// long as the HTTP status is below 400 and the JSON decodes. A caller that needs a real record
// must look at its contents, for instance whether the id is nil.
TEST_F(ClientTest, EnvelopeWithoutDataGivesAnAllZeroRecord) {
    server.Set(kAppPath, Reply::Json(R"({"status":"error","message":"not published"})"));
    server.Set(kLauncherPath, Reply::Json(R"({"data":null,"status":"error"})"));

    auto app = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(*app, model::AppV2{});
    EXPECT_TRUE(app->Id.IsNil());

    auto launcher = GetLauncherMetadata(ctx, NilUuid, options());
    ASSERT_TRUE(launcher) << launcher.error().Message();
    EXPECT_EQ(*launcher, model::LauncherV2{});
}

// Callers can tell the two apart: an empty array gives a present list of size 0, while an absent
// or null data member gives no list at all. Neither is an error.
TEST_F(ClientTest, EmptyAppListIsNotAMissingOne) {
    const struct {
        const char* body;
        bool present;
        std::size_t size;
    } cases[] = {
        {R"({"data":[],"status":"success"})", true, 0},
        {R"({"data":[{"name":"A"},{"name":"B"}]})", true, 2},
        {R"({"status":"success"})", false, 0},
        {R"({"data":null})", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.Set(kAppsPath, Reply::Json(c.body));
        auto apps = IndexLauncherApps(ctx, 0, 100, NilUuid, options());
        ASSERT_TRUE(apps) << apps.error().Message();
        ASSERT_EQ(apps->has_value(), c.present);
        // Without a list there is nothing to measure, so the size in the last two rows is never
        // used.
        if (c.present) {
            EXPECT_EQ((*apps)->size(), c.size);
        }
    }
}

// The second server is built like the fixture's, so the same CA file covers it and the redirect
// can cross from one port to another. The content type header goes along to the new address.
TEST_F(ClientTest, RedirectIsFollowedAndTheFinalStatusCounts) {
    TestServer other;
    other.Set("/moved/app", Reply::Json(R"({"data":{"name":"Moved"}})"));
    other.Set("/moved/missing", Reply::Text("gone", 404));
    server.Set(kAppPath, Reply::Redirect(other.Url() + "/moved/app"));

    auto app = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(app->Name, "Moved");
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(other.Requests()[0].Header("Content-Type"), "application/json");

    // The message names the address that was asked for, with the final status.
    server.Set(kAppPath, Reply::Redirect(other.Url() + "/moved/missing", 301));
    auto missing = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_FALSE(missing);
    // The address is the one first requested on the fixture's server, while status 404 and the
    // text come from the other server; the 301 in between does not appear.
    EXPECT_EQ(missing.error().Message(), "failed to get app metadata from " + server.Url() + kAppPath +
                                             "?platform=Win64, status code: 404, content: gone");
}

TEST_F(ClientTest, CertificateFromAnUnknownCaIsRefused) {
    // Declared before the server that gets a plain pointer to it, so it is destroyed after that
    // server.
    const auto otherCa = TestCa::Create();
    TestServer stranger(TestServer::Options{.ca = otherCa.get()});
    stranger.Set(kAppPath, Reply::Json(R"({"data":{}})"));
    const std::string url = stranger.Url() + kAppPath + "?platform=Win64";

    // Neither a different CA file nor the system store alone vouches for this certificate, and
    // both give the same message and the Tls kind.
    for (const std::string& caFile : {TestCa::Shared().CaFile(), std::string()}) {
        SCOPED_TRACE(caFile.empty() ? "system store only" : "another CA added");
        ctx.Clear();
        auto app = GetAppMetadata(ctx, uuid(kAppId), ClientOptions{stranger.Url() + "/v2", kLauncherId, caFile});
        ASSERT_FALSE(app);
        const std::string message = "failed to send a HTTP GET request: Get \"" + url +
                                    "\": SSL certificate problem: unable to get local issuer certificate";
        EXPECT_EQ(app.error().Message(), message);
        EXPECT_TRUE(Is(app.error(), ErrorCode::Tls));
        EXPECT_TRUE(IsCatalogueFailure(app.error()));
        EXPECT_EQ(errorLogs(), std::vector<std::string>{message});
    }
    // The same server answers once its own CA is given, which shows that trust alone caused the
    // failures above.
    EXPECT_TRUE(GetAppMetadata(ctx, uuid(kAppId), ClientOptions{stranger.Url() + "/v2", kLauncherId, otherCa->CaFile()}));
}

// A good reply is in place, so the unreadable CA file is the only thing that can fail. The client
// does not fall back to the system store: it gives up before any request reaches the server.
TEST_F(ClientTest, CaFileThatCannotBeLoadedFailsTheRequest) {
    server.Set(kAppPath, Reply::Json(R"({"data":{}})"));
    auto app = GetAppMetadata(ctx, uuid(kAppId), ClientOptions{server.Url() + "/v2", kLauncherId, "/nonexistent/ca.pem"});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Message(), "failed to send a HTTP GET request: Get \"" + server.Url() + kAppPath +
                                         "?platform=Win64\": cannot load certificate authority file "
                                         "\"/nonexistent/ca.pem\"");
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The prefix tells how far the exchange got: losing the connection before an answer is a failure
// to send, losing it after the headers is a failure to read. Both are of kind Unreachable.
TEST_F(ClientTest, BrokenConnectionsFailAtTheirStep) {
    Reply dropped = Reply::Json("{}");
    dropped.dropConnection = true;
    Reply shortBody = Reply::Json(R"({"data":{"name":"Game"}})");
    shortBody.declaredLength = 400;
    server.Set("/v2/apps/public/00000000-0000-0000-0000-000000000001", dropped);
    server.Set(kAppPath, shortBody);
    const std::string dropUrl = server.Url() + "/v2/apps/public/00000000-0000-0000-0000-000000000001?platform=Win64";

    auto none = GetAppMetadata(ctx, uuid("00000000-0000-0000-0000-000000000001"), options());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(),
              "failed to send a HTTP GET request: Get \"" + dropUrl + "\": Empty reply from server");
    EXPECT_EQ(none.error().Code(), ErrorCode::Unreachable);
    EXPECT_FALSE(Is(none.error(), ErrorCode::Tls) || Is(none.error(), ErrorCode::TimedOut));

    auto cut = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_FALSE(cut);
    // The reply declares 400 bytes but its JSON is 24 bytes long, which leaves 376. The call fails
    // although those 24 bytes are a complete document, because the declared length was not met.
    EXPECT_EQ(cut.error().Message(), "failed to read response body: transfer closed with 376 bytes remaining to read");
    EXPECT_EQ(cut.error().Code(), ErrorCode::Unreachable);

    // Nothing listens any more: the connection is refused.
    const std::string url = server.Url();
    server.Stop();
    auto refused = GetAppMetadata(ctx, uuid(kAppId), options());
    ASSERT_FALSE(refused);
    // Only the start is compared, as the port number and the words after it can differ from run to
    // run.
    EXPECT_TRUE(refused.error().Message().starts_with("failed to send a HTTP GET request: Get \"" + url + kAppPath +
                                                      "?platform=Win64\": Failed to connect to 127.0.0.1 port"))
        << refused.error().Message();
    EXPECT_TRUE(IsCatalogueFailure(refused.error()));
}

// The bracket of the IPv6 address is never closed. The path and query are joined to the base
// before parsing, so the message shows the whole address. It has a prefix of its own, different
// from that of a failed send.
TEST_F(ClientTest, AddressThatDoesNotParseFailsBeforeSending) {
    ClientOptions bad = options();
    bad.apiBaseUrl = "https://[::1/v2";
    auto app = GetAppMetadata(ctx, uuid(kAppId), bad);
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().Message().starts_with(
        "failed to create a HTTP request: parse \"https://[::1/v2/apps/public/6ba7b810-9dad-11d1-80b4-00c04fd430c8"
        "?platform=Win64\": "))
        << app.error().Message();
}

// The server holds its answer before the headers, and waiting for it to reach that gate ensures
// the request is really under way when the context is cancelled. No header has arrived by then, so
// the error is one of sending.
TEST_F(ClientTest, CancellingTheContextAbortsARequestUnderWay) {
    auto beforeHeaders = std::make_shared<testing::Gate>();
    Reply held = Reply::Json(R"({"data":{}})");
    held.holdBeforeHeaders = beforeHeaders;
    server.Set(kAppPath, held);

    auto call = std::async(std::launch::async, [&] { return GetAppMetadata(ctx, uuid(kAppId), options()); });
    ASSERT_TRUE(beforeHeaders->WaitReached());
    ctx.Cancel();
    auto app = call.get();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Message(), "failed to send a HTTP GET request: Get \"" + server.Url() + kAppPath +
                                         "?platform=Win64\": context canceled");
    EXPECT_TRUE(Is(app.error(), ErrorCode::Canceled));
    // A cancelled request says nothing about the catalogue.
    EXPECT_FALSE(IsCatalogueFailure(app.error()));

    // An ended context sends nothing more.
    beforeHeaders->Open();
    // Clearing the record first means the count below covers only what happens after the
    // cancellation; the context stays cancelled for later calls.
    server.ClearRequests();
    EXPECT_FALSE(IndexLauncherApps(ctx, 0, 100, NilUuid, options()));
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The counterpart of the previous test, one step later: the headers and the first 1000 bytes of
// the body are out when the context is cancelled, so the error carries the read prefix and no
// address.
TEST_F(ClientTest, CancellingWhileTheBodyArrivesFailsTheRead) {
    RecordingContext reading;
    Reply slow = Reply::Json(std::string(R"({"data":{"name":")") + std::string(200000, 'x') + "\"}}");
    slow.holdAfter = 1000;
    slow.holdGate = std::make_shared<testing::Gate>();
    server.Set(kAppPath, slow);

    auto call = std::async(std::launch::async, [&] { return GetAppMetadata(reading, uuid(kAppId), options()); });
    ASSERT_TRUE(slow.holdGate->WaitReached());
    // The client has taken in the headers, so what it is doing now is reading the body.
    ASSERT_TRUE(server.WaitUntilClientsRead());
    reading.Cancel();
    auto app = call.get();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Message(), "failed to read response body: context canceled");
    EXPECT_TRUE(Is(app.error(), ErrorCode::Canceled));
    EXPECT_FALSE(IsCatalogueFailure(app.error()));
    // Lets the server go on with the reply it is still holding.
    slow.holdGate->Open();
}

}  // namespace
}  // namespace launcher::catalogue
