// The Launcher's catalogue operations against a real loopback HTTPS server: retries and
// pauses, the Metadata field, events, LastEvent, error prefixes and concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/launcher.h"
#include "support/constants.h"
#include "support/recording_context.h"
#include "fixtures/test_ca.h"
#include "support/test_server.h"
#include "support/temp_dir.h"
#include "support/test_system.h"

namespace launcher::app {
namespace {

using testing::RecordingContext;
using testing::Reply;
using testing::TestCa;
using testing::TestServer;
using testing::TestSystem;

using testing::kLauncherId;
using testing::kAppId;
using testing::kLauncherPath;
using testing::kAppsPath;
using testing::kAppPath;

// The two launcher records share an id and a creation time and differ in name and description, so
// a test can tell which reply ended up in a result or in the Metadata field.
constexpr const char* kLauncherA =
    R"({"data":{"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1","createdAt":"2024-01-02T03:04:05Z","name":"Alpha","description":"first"},"status":"success"})";
constexpr const char* kLauncherB =
    R"({"data":{"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1","createdAt":"2024-01-02T03:04:05Z","name":"Beta","description":"second"},"status":"success"})";
// This body has no "external" key. AppRecordIsEmittedAndNotKept relies on that to show that the
// missing value is emitted as false.
constexpr const char* kApp =
    R"({"data":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","createdAt":"2024-01-02T03:04:05Z","name":"Game"}})";

// Returns only the payload of a whole reply body, for comparison with what Metadata() points to.
// The decode result is dereferenced unchecked, so pass only a body that is known to decode.
model::LauncherV2 decodedLauncher(const char* body) { return model::Decode<model::LauncherV2Wrapper>(body)->Payload; }

// Each test builds its own Launcher as a local from these members and options(). The launcher is
// therefore destroyed before the server, system and context it works with.
class CatalogueTest : public ::testing::Test {
protected:
    // The id is passed through as given, which lets tests hand in an empty one or one that is not
    // a UUID. A test that needs another retry pause changes the returned copy.
    LauncherOptions options(std::string launcherId = kLauncherId) const {
        LauncherOptions o;
        // The base address already ends in /v2, so the paths that the server sees, and that tests
        // register replies for, start with /v2 too.
        o.catalogue = catalogue::ClientOptions{server.Url() + "/v2", std::move(launcherId), TestCa::Shared().CaFile()};
        // Free ports of its own for the listeners that OnStartup starts.
        o.instancePort = 0;
        o.gameClientPort = 0;
        return o;
    }
    // Builds the full address as error messages quote it. The path brings its own /v2, so it is
    // joined to the bare server address and not to the catalogue's base. Page requests need their
    // own query, because they add offset and limit after the platform.
    std::string url(const std::string& path, const std::string& query = "platform=Win64") const {
        return server.Url() + path + "?" + query;
    }

    TestServer server;
    // The launcher keeps the catalogue's answers beside itself: a folder of the test's own.
    testing::TempDir root;
    // Must be declared after root, because its initializer takes the executable path from that
    // folder. It also records the pauses between attempts, which tests read through Sleeps().
    TestSystem system{root.Sub("launcher")};
    RecordingContext ctx;
};

// One successful call has to deliver the same record three ways: as the return value, through
// Metadata() and as the event's only value.
TEST_F(CatalogueTest, LauncherMetadataIsKeptEmittedAndReturned) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    server.Set(kLauncherPath, Reply::Json(kLauncherA));

    auto got = launcher.GetLauncherMetadata();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, "Alpha");
    ASSERT_NE(launcher.Metadata(), nullptr);
    // Compares the records themselves, not the pointers.
    EXPECT_EQ(*launcher.Metadata(), *got);
    EXPECT_EQ(*launcher.GetLastEvent(), "launcher-metadata");

    const auto events = ctx.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "launcher-metadata");
    ASSERT_EQ(events[0].values.size(), 1u);
    // nlohmann::json objects compare equal whatever order their keys were added in, so this checks
    // content only. Key order is checked on the dumped text below.
    EXPECT_EQ(events[0].values[0], model::ToJson(*got));
    EXPECT_EQ(events[0].values[0]["name"], "Alpha");
    // The record goes out with its keys in field order.
    EXPECT_EQ(events[0].orderedValues.dump(), "[" + model::Encode(*got) + "]");
    EXPECT_EQ(ctx.LogTexts(LogLevel::Info), std::vector<std::string>{"GetLauncherMetadata"});
    // The first attempt succeeded, so no pause was taken and the server saw a single request.
    EXPECT_TRUE(system.Sleeps().empty());
    EXPECT_EQ(server.RequestsFor(kLauncherPath).size(), 1u);
}

// Failed attempts inside one call are logged but emit nothing. Only the attempt that succeeds
// produces the event.
TEST_F(CatalogueTest, ThreeFailuresThenSuccessEmitsOnce) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    // The replies are used up in order, one per request: 500, 503, 502, then the record. That
    // makes four requests and three failures.
    server.SetSequence(kLauncherPath, {Reply::Text("down", 500), Reply::Text("", 503), Reply::Text("x", 502),
                                       Reply::Json(kLauncherB)});

    auto got = launcher.GetLauncherMetadata();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, "Beta");
    EXPECT_EQ(server.RequestsFor(kLauncherPath).size(), 4u);
    // One pause follows each of the three failures. options() leaves retryPause alone, so one
    // second is the default.
    EXPECT_EQ(system.Sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
    EXPECT_EQ(ctx.EventNames(), std::vector<std::string>{"launcher-metadata"});
    // Each failed attempt logs its own line with status and body. An empty body, as with the 503,
    // leaves nothing after "content: ".
    EXPECT_EQ(ctx.LogTexts(LogLevel::Error),
              (std::vector<std::string>{
                  "failed to get launcher metadata from " + url(kLauncherPath) + ", status code: 500, content: down",
                  "failed to get launcher metadata from " + url(kLauncherPath) + ", status code: 503, content: ",
                  "failed to get launcher metadata from " + url(kLauncherPath) + ", status code: 502, content: x",
              }));
}

TEST_F(CatalogueTest, TenFailuresGiveTheLastErrorAndEmptyTheField) {
    LauncherOptions o = options();
    // A value other than the default one second shows that the option is what sets the pause.
    o.retryPause = std::chrono::milliseconds(25);
    Launcher launcher(system, o);
    launcher.OnStartup(ctx);
    server.Set(kLauncherPath, Reply::Json(kLauncherA));
    // Fills the field first. Without a record in it, the null check after the failed call would
    // prove nothing.
    ASSERT_TRUE(launcher.GetLauncherMetadata());
    ASSERT_NE(launcher.Metadata(), nullptr);
    ctx.Clear();

    std::vector<Reply> failures;
    for (int i = 0; i < 9; ++i) failures.push_back(Reply::Text("busy", 503));
    // The tenth reply differs from the nine before it, so the message shows that the error
    // returned is the last one and not the first.
    failures.push_back(Reply::Text("last", 500));
    failures.push_back(Reply::Json(kLauncherB));  // an eleventh attempt would succeed
    server.SetSequence(kLauncherPath, failures);
    // Forgets the request of the successful call above, so that the count below covers only the
    // ten failed attempts.
    server.ClearRequests();

    auto got = launcher.GetLauncherMetadata();
    ASSERT_FALSE(got);
    const std::string last = "failed to get launcher metadata from " + url(kLauncherPath) + ", status code: 500, content: last";
    EXPECT_EQ(got.error().Message(), "failed to get launcher metadata: " + last);
    // The returned error wraps the last attempt's error: the prefix is added on the outside and
    // the cause keeps the bare message.
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Message(), last);
    // A call that runs out of attempts discards the record held from before. Callers must expect
    // Metadata() to go back to null.
    EXPECT_EQ(launcher.Metadata(), nullptr);
    EXPECT_EQ(server.RequestCount(), 10u);
    // Ten attempts give ten pauses and not nine, because the tenth failure is followed by a pause
    // as well.
    EXPECT_EQ(system.Sleeps(), std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(25)));
    EXPECT_TRUE(ctx.Events().empty());
    EXPECT_EQ(*launcher.GetLastEvent(), "launcher-metadata");  // from the earlier call
    const auto errors = ctx.LogTexts(LogLevel::Error);
    // Ten lines come from the attempts, at indexes 0 to 9, and one from the operation itself,
    // which logs the prefixed error at index 10.
    ASSERT_EQ(errors.size(), 11u);
    EXPECT_EQ(errors[9], last);
    EXPECT_EQ(errors[10], "failed to get launcher metadata: " + last);
}

TEST_F(CatalogueTest, UnreachableCatalogueFailsAfterTenAttempts) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    // Built before Stop() so that the address is read while the server is still running.
    const std::string expectedStart =
        "failed to get launcher metadata: failed to send a HTTP GET request: Get \"" + url(kLauncherPath) + "\": ";
    server.Stop();

    auto got = launcher.GetLauncherMetadata();
    ASSERT_FALSE(got);
    // Only the beginning is compared, because what follows the address is the connection error's
    // own text.
    EXPECT_TRUE(got.error().Message().starts_with(expectedStart)) << got.error().Message();
    EXPECT_EQ(system.Sleeps().size(), 10u);
    EXPECT_EQ(launcher.Metadata(), nullptr);
    EXPECT_EQ(ctx.LogTexts(LogLevel::Error).size(), 11u);
}

// A missing launcher id is detected before any attempt, so there is no request, no pause and no
// operation prefix on the message. Each of the two calls logs the error once.
TEST_F(CatalogueTest, EmptyLauncherIdFailsAtOnceButAppsStillWork) {
    Launcher launcher(system, options(""));
    launcher.OnStartup(ctx);
    server.Set(kAppPath, Reply::Json(kApp));

    auto metadata = launcher.GetLauncherMetadata();
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error().Message(), "launcher id is not set");
    EXPECT_TRUE(Is(metadata.error(), catalogue::ErrLauncherIdNotSet));
    auto apps = launcher.IndexLauncherApps(0, 100);
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error().Message(), "launcher id is not set");

    // These counts must be taken before the GetAppMetadata call below, which does reach the
    // server.
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_TRUE(system.Sleeps().empty());
    EXPECT_TRUE(ctx.Events().empty());
    EXPECT_EQ(ctx.LogTexts(LogLevel::Error),
              (std::vector<std::string>{"launcher id is not set", "launcher id is not set"}));

    // Looking up an application uses only the application's id, so the empty launcher id does not
    // matter here.
    auto app = launcher.GetAppMetadata(*Uuid::Parse(kAppId));
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(app->Name, "Game");
}

// Unlike an empty id, a non-empty id that is not a UUID is no error: it is replaced by the nil
// UUID and the requests are sent.
TEST_F(CatalogueTest, LauncherIdThatDoesNotParseAsksForTheNilUuid) {
    Launcher launcher(system, options("launcher-one"));
    launcher.OnStartup(ctx);
    const std::string nilPath = "/v2/launchers/public/00000000-0000-0000-0000-000000000000";
    server.Set(nilPath, Reply::Json(kLauncherA));
    server.Set(nilPath + "/apps", Reply::Json(R"({"data":[]})"));

    EXPECT_TRUE(launcher.GetLauncherMetadata());
    EXPECT_TRUE(launcher.IndexLauncherApps(0, 100));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, nilPath + "?platform=Win64");
    // The whole target is compared, so the order platform, offset, limit is part of what is
    // expected.
    EXPECT_EQ(requests[1].target, nilPath + "/apps?platform=Win64&offset=0&limit=100");
}

// An empty page and a reply without "data" are both successes but look different to the page: the
// first is emitted as an empty array, the second as null.
TEST_F(CatalogueTest, AppPagesAreEmittedAsArrayOrNull) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    const struct {
        const char* body;
        const char* emitted;
    } cases[] = {
        {R"({"data":[]})", "[[]]"},
        {R"({"status":"success"})", "[null]"},
        {R"({"data":[{"name":"A","external":true}]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Drops the previous case's event and log line, since the checks below expect exactly one
        // of each.
        ctx.Clear();
        server.Set(kAppsPath, Reply::Json(c.body));
        auto apps = launcher.IndexLauncherApps(0, 100);
        ASSERT_TRUE(apps) << apps.error().Message();
        EXPECT_EQ(*launcher.GetLastEvent(), "launcher-apps");
        const auto events = ctx.EventsNamed("launcher-apps");
        ASSERT_EQ(events.size(), 1u);
        // A null "emitted" marks the case with a real application, whose expected text is derived
        // from the returned page instead of being written out.
        if (c.emitted != nullptr) {
            EXPECT_EQ(events[0].values.dump(), c.emitted);
        } else {
            // There are two layers to check: apps says whether the call succeeded, and the
            // optional inside it says whether the reply had a page at all.
            ASSERT_TRUE(apps->has_value());
            ASSERT_EQ((*apps)->size(), 1u);
            EXPECT_EQ(events[0].values, nlohmann::json::array({model::ToJson(*apps)}));
            // The first index selects the event's only argument, the page. The second selects the
            // first application in it.
            EXPECT_EQ(events[0].values[0][0]["name"], "A");
            EXPECT_EQ(events[0].orderedValues.dump(), "[" + model::Encode(*apps) + "]");
        }
        EXPECT_EQ(ctx.LogTexts(LogLevel::Info), std::vector<std::string>{"IndexLauncherApps"});
    }
    // The page is not kept.
    EXPECT_EQ(launcher.Metadata(), nullptr);
}

TEST_F(CatalogueTest, FailuresCarryTheOperationsPrefixAndEmitNothing) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    // Gives LastEvent a known value, so that a failing call that changed it would be noticed.
    launcher.EmitEvent("before");
    server.Set(kAppsPath, Reply::Text("nope", 404));
    server.Set(kAppPath, Reply::Text("missing", 404));

    // A negative offset is not rejected; it goes into the query as it is.
    auto apps = launcher.IndexLauncherApps(-1, 100);
    ASSERT_FALSE(apps);
    const std::string appsStatus = "failed to get launcher apps metadata from " +
                                   url(kAppsPath, "platform=Win64&offset=-1&limit=100") + ", status code: 404, content: nope";
    EXPECT_EQ(apps.error().Message(), "failed to index launcher apps: " + appsStatus);

    auto app = launcher.GetAppMetadata(*Uuid::Parse(kAppId));
    ASSERT_FALSE(app);
    const std::string appStatus =
        "failed to get app metadata from " + url(kAppPath) + ", status code: 404, content: missing";
    EXPECT_EQ(app.error().Message(), "failed to get app: " + appStatus);

    // The nil id is refused before a request is made, yet the error still gets the operation's
    // prefix, unlike the missing launcher id.
    auto nil = launcher.GetAppMetadata(NilUuid);
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().Message(), "failed to get app: app id is not set");
    EXPECT_TRUE(Is(nil.error(), catalogue::ErrAppIdNotSet));

    // One request for the page and one for the application: these two operations do not retry.
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(ctx.EventNames(), std::vector<std::string>{"before"});
    EXPECT_EQ(*launcher.GetLastEvent(), "before");
    EXPECT_TRUE(system.Sleeps().empty());
    // Every failure here logs two lines, first the inner error and then the same text with the
    // operation's prefix.
    EXPECT_EQ(ctx.LogTexts(LogLevel::Error),
              (std::vector<std::string>{appsStatus, "failed to index launcher apps: " + appsStatus, appStatus,
                                        "failed to get app: " + appStatus, "app id is not set",
                                        "failed to get app: app id is not set"}));
}

TEST_F(CatalogueTest, AppRecordIsEmittedAndNotKept) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    server.Set(kAppPath, Reply::Json(kApp));

    // The id is given in upper case, but the request must still match the lower-case path
    // registered above, and the record's id prints in lower case.
    auto app = launcher.GetAppMetadata(*Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(app->Id.String(), kAppId);
    EXPECT_EQ(*launcher.GetLastEvent(), "launcher-app");
    const auto events = ctx.EventsNamed("launcher-app");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].values, nlohmann::json::array({model::ToJson(*app)}));
    EXPECT_EQ(events[0].orderedValues.dump(),
              R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","createdAt":"2024-01-02T03:04:05Z","name":"Game",)"
              R"("external":false}])");
    EXPECT_EQ(launcher.Metadata(), nullptr);
    // No log line of its own before the request.
    EXPECT_TRUE(ctx.Logs().empty());
}

TEST_F(CatalogueTest, AfterTheWindowClosesAttemptsFailAtOnceAndOnlyThePausesRemain) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    server.Set(kLauncherPath, Reply::Json(kLauncherA));
    // Cancelled before the first attempt, so no request can leave. The attempts still run their
    // full course: ten failures and ten pauses.
    ctx.Cancel();

    auto got = launcher.GetLauncherMetadata();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to get launcher metadata: failed to send a HTTP GET request: Get \"" +
                                         url(kLauncherPath) + "\": context canceled");
    // The code can be found through the prefix that the operation adds to the message.
    EXPECT_TRUE(Is(got.error(), ErrorCode::Canceled));
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(system.Sleeps().size(), 10u);
}

TEST_F(CatalogueTest, CancellingAbortsTheMetadataRequestUnderWay) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    Reply held = Reply::Json(kLauncherA);
    // The gate keeps the server from answering, so the request is certain to be under way when the
    // context is cancelled.
    held.holdBeforeHeaders = std::make_shared<testing::Gate>();
    server.Set(kLauncherPath, held);

    std::thread closer([&] {
        // Cancels only once the server has reached the gate. Cancelling earlier would turn this
        // into the previous test, with no request at all.
        if (held.holdBeforeHeaders->WaitReached()) ctx.Cancel();
    });
    auto got = launcher.GetLauncherMetadata();
    closer.join();
    // Opened only after the call has returned, so the reply cannot arrive before the cancellation
    // takes effect.
    held.holdBeforeHeaders->Open();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrorCode::Canceled));
    // Only the first attempt reached the server. The remaining nine fail before sending, but their
    // pauses are still taken.
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(system.Sleeps().size(), 10u);
}

// Several page calls at once, with readers of the shared fields alongside: every reader sees
// a whole record or none, and LastEvent names the event the page received last.
TEST_F(CatalogueTest, ConcurrentCallsLeaveMetadataAndLastEventConsistent) {
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    std::atomic<int> counter{0};
    server.SetHandler(kLauncherPath, [&](const testing::RecordedRequest&) {
        // Requests may arrive on several threads, hence the atomic counter. Requests 0, 1 and 2
        // get Alpha, Beta and a 500, and request 3 starts over with Alpha.
        switch (counter.fetch_add(1) % 3) {
            case 0: return Reply::Json(kLauncherA);
            case 1: return Reply::Json(kLauncherB);
            default: return Reply::Text("flaky", 500);
        }
    });
    server.Set(kAppsPath, Reply::Json(R"({"data":[{"name":"A"}]})"));
    server.Set(kAppPath, Reply::Json(kApp));
    const model::LauncherV2 alpha = decodedLauncher(kLauncherA);
    const model::LauncherV2 beta = decodedLauncher(kLauncherB);

    constexpr int kRounds = 6;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> failedCalls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The index t is captured by value because the loop changes it while the threads run.
        // Everything else is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                bool ok = false;
                // Shifts the operation by thread and round, so different operations overlap: in
                // round 0 the threads run metadata, apps and app, in round 1 apps, app and
                // metadata.
                switch ((t + i) % 3) {
                    case 0: ok = launcher.GetLauncherMetadata().has_value(); break;
                    case 1: ok = launcher.IndexLauncherApps(0, 100).has_value(); break;
                    default: ok = launcher.GetAppMetadata(*Uuid::Parse(kAppId)).has_value(); break;
                }
                if (!ok) ++failedCalls;
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            // Read once per pass, so that the null check and both comparisons use the same pointer
            // while writers replace the field.
            const auto held = launcher.Metadata();
            if (held && *held != alpha && *held != beta) ++torn;
            const auto last = launcher.GetLastEvent();
            // An empty name is accepted because the reader may look before the first event. A null
            // result or an unknown name counts as torn.
            if (!last || (!last->empty() && *last != "launcher-metadata" && *last != "launcher-apps" &&
                          *last != "launcher-app")) {
                ++torn;
            }
        }
    });
    for (auto& thread : threads) thread.join();
    // Set only after the writers have finished, so the reader keeps checking for as long as they
    // run.
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failedCalls.load(), 0);  // a failure is always followed by a success within ten attempts
    const auto events = ctx.Events();
    // Three threads with six rounds each make 18 calls, and each emits one event however many
    // attempts it needed.
    ASSERT_EQ(events.size(), 3u * kRounds);
    EXPECT_EQ(*launcher.GetLastEvent(), events.back().name);
    for (const auto& event : events) {
        if (event.name != "launcher-metadata") continue;
        const auto name = event.values[0]["name"];
        EXPECT_TRUE(name == "Alpha" || name == "Beta") << event.values.dump();
    }
    // All calls succeeded, so the field must hold a record. Which of the two depends on how the
    // threads interleaved.
    const auto held = launcher.Metadata();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(*held == alpha || *held == beta);
}

}  // namespace
}  // namespace launcher::app
