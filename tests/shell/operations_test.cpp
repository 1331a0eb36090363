// The page's operation table: every operation of the launcher object is bound by its own
// name, calls are decoded by the declared argument kinds, and results and errors come back in
// the forms the page reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher.h"
#include "core/semver.h"
#include "marker/marker.h"
#include "model/model.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/operations.h"
#include "support/constants.h"
#include "support/temp_dir.h"
#include "fixtures/test_ca.h"
#include "support/test_server.h"
#include "support/test_system.h"

namespace launcher::shell {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;
using testing::TestSystem;

constexpr const char* kAppId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kAppPath = "/v2/apps/public/6ba7b810-9dad-11d1-80b4-00c04fd430c8";

class OperationsTest : public ::testing::Test {
protected:
    OperationsTest() : system(root.Path() + "/launcher"), launcher(system, options()), bindings(LauncherBindings(launcher)) {}

    app::LauncherOptions options() const {
        app::LauncherOptions o;
        o.catalogue = catalogue::ClientOptions{server.Url() + "/v2", "1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1",
                                               TestCa::Shared().CaFile()};
        o.instancePort = 0;
        o.gameClientPort = 0;
        o.retryPause = std::chrono::milliseconds(0);
        return o;
    }

    TestServer server;
    TempDir root;
    TestSystem system;
    // The window's side for the tests that go through the bridge; declared before the launcher,
    // so that they outlive the threads that the launcher's start-up leaves running.
    std::shared_ptr<Bridge> bridge;
    std::unique_ptr<ShellContext> pageContext;
    app::Launcher launcher;
    Bindings bindings;
};

// The keys of a document in the order its text gives them, depth first, each with the path of
// the object that holds it ("/releases/entities/0/version").
void collectKeys(const nlohmann::ordered_json& value, const std::string& path, std::vector<std::string>& out) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            out.push_back(path + "/" + key);
            collectKeys(member, path + "/" + key, out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collectKeys(value[i], path + "/" + std::to_string(i), out);
    }
}

std::vector<std::string> keysInOrder(const nlohmann::ordered_json& value) {
    std::vector<std::string> out;
    collectKeys(value, "", out);
    return out;
}

std::vector<std::string> topKeys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, member] : object.items()) out.push_back(key);
    return out;
}

TEST_F(OperationsTest, EveryOperationOfTheLauncherIsBoundByItsName) {
    const std::vector<std::string> expected{
        "CheckForAppUpdates", "CheckForUpdates",    "DeleteApp",           "EmitEvent",
        "GetAppMetadata",     "GetCachedAppMetadata", "GetCachedLibrary",  "GetCatalogueStatus",
        "GetIsUpdatingApp",   "GetLastEvent",       "GetLauncherMetadata", "IndexLauncherApps",
        "InstallApp",         "IsAppInstalled",     "IsAppInstalledLocally", "LaunchApp",
        "LaunchInstalledApp", "OpenUrl",            "ProbeCatalogue",      "SetAppUpdateStatus",
        "SetLauncherUpdateStatus", "StartFirstInstance", "StartGameClientListener", "UpdateApp",
        "UpdateLauncher",
    };
    EXPECT_EQ(bindings.Names(), expected);
    EXPECT_FALSE(bindings.Has("OnStartup"));
}

TEST_F(OperationsTest, CallsAreDecodedByTheirDeclaredKinds) {
    const struct {
        const char* name;
        json args;
        std::string error;
    } cases[] = {
        {"GetAppMetadata", json::array({42}), "invalid argument 1 for GetAppMetadata: want an application id, got the number 42"},
        {"CheckForAppUpdates", json::array({"abc"}), "invalid argument 1 for CheckForAppUpdates: invalid UUID length: 3"},
        {"LaunchApp", json::array(), "wrong number of arguments for LaunchApp: want 1, got 0"},
        {"IndexLauncherApps", json::array({"0", 10}),
         "invalid argument 1 for IndexLauncherApps: want a 64-bit integer, got a string"},
        {"OpenUrl", json::array({true}), "invalid argument 1 for OpenUrl: want a string, got a boolean"},
        {"SetAppUpdateStatus", json::array({"yes", "name"}),
         "invalid argument 1 for SetAppUpdateStatus: want a boolean, got a string"},
        {"SetLauncherUpdateStatus", json::array({true}),
         "wrong number of arguments for SetLauncherUpdateStatus: want at least 2, got 1"},
        {"OnStartup", json::array(), "unknown operation \"OnStartup\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto result = bindings.Invoke(c.name, c.args);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.error);
    }
    // Nothing ran: no request reached the catalogue and no event went out.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(*launcher.GetLastEvent(), "");
}

TEST_F(OperationsTest, ResultsComeBackInThePagesForms) {
    server.Set(kAppPath, Reply::Json(R"({"data":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Game"}})"));

    // A record comes back in its JSON form, with the catalogue's field names.
    auto app = bindings.Invoke("GetAppMetadata", json::array({kAppId}));
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(app->at("id"), kAppId);
    EXPECT_EQ(app->at("name"), "Game");

    // A flag as a boolean, text as a string, nothing as null; variadic values pass through.
    EXPECT_EQ(*bindings.Invoke("GetIsUpdatingApp", json::array()), json(false));
    EXPECT_EQ(*bindings.Invoke("EmitEvent", json::array({"page-said", 1, "two"})), json(nullptr));
    EXPECT_EQ(*bindings.Invoke("GetLastEvent", json::array()), json("page-said"));
    EXPECT_EQ(*bindings.Invoke("SetAppUpdateStatus", json::array({true, "app-update-progress", 5})), json(nullptr));
    EXPECT_EQ(*bindings.Invoke("GetIsUpdatingApp", json::array()), json(true));

    // An operation's error rejects the call with its text.
    auto refused = bindings.Invoke("InstallApp", json::array({kAppId}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "app is updating");
    EXPECT_TRUE(Is(refused.error(), app::ErrAppIsUpdating));

    auto opened = bindings.Invoke("OpenUrl", json::array({"https://example.com/news"}));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, json(nullptr));
    EXPECT_EQ(system.OpenedUrls(), std::vector<std::string>{"https://example.com/news"});
}

TEST_F(OperationsTest, TheOfflineOperationsAnswerInThePagesForms) {
    // Before any request and without a cache.
    EXPECT_EQ(bindings.Invoke("GetCatalogueStatus", json::array())->dump(),
              R"({"reachable":null,"lastContact":null,"cached":false,"failure":null})");
    auto none = bindings.Invoke("GetCachedLibrary", json::array());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no cached library");
    EXPECT_EQ(*bindings.Invoke("IsAppInstalledLocally", json::array({kAppId})), json(false));

    // One good answer: the status, the kept record with its time and age.
    server.Set(kAppPath, Reply::Json(R"({"data":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Game"}})"));
    ASSERT_TRUE(bindings.Invoke("GetAppMetadata", json::array({kAppId})));
    const json status = *bindings.Invoke("GetCatalogueStatus", json::array());
    EXPECT_EQ(status.at("reachable"), json(true));
    ASSERT_TRUE(status.at("lastContact").is_string());
    EXPECT_TRUE(Time::Parse(status.at("lastContact").get<std::string>()));
    const json cached = *bindings.Invoke("GetCachedAppMetadata", json::array({kAppId}));
    EXPECT_EQ(cached.at("app").at("name"), "Game");
    ASSERT_TRUE(cached.at("savedAt").is_string());
    EXPECT_EQ(cached.at("savedAt"), status.at("lastContact"));
    ASSERT_TRUE(cached.at("age").is_number_integer());
    EXPECT_GE(cached.at("age").get<std::int64_t>(), 0);

    EXPECT_EQ(status.at("failure"), json(nullptr));

    // The probe asks for the launcher's record; a catalogue without it answers 404, which
    // counts as a catalogue that cannot give its answer, and says why.
    EXPECT_EQ(*bindings.Invoke("ProbeCatalogue", json::array()), json(false));
    const json failed = *bindings.Invoke("GetCatalogueStatus", json::array());
    EXPECT_EQ(failed.at("reachable"), json(false));
    EXPECT_EQ(failed.at("failure").at("kind"), "status");
    EXPECT_EQ(failed.at("failure").at("message"), "the server answered 404");
    EXPECT_TRUE(failed.at("failure").at("detail").get<std::string>().starts_with("failed to get launcher metadata from "))
        << failed.dump();
    auto notInstalled = bindings.Invoke("LaunchInstalledApp", json::array({kAppId}));
    ASSERT_FALSE(notInstalled);
    EXPECT_TRUE(notInstalled.error().Message().starts_with("failed to get app executable: ")) << notInstalled.error().Message();
}

// The self-update's outcomes as the page reads them: a current launcher is said in a field of
// the answer, never only in an error's words; every refusal still rejects the call with its text.
TEST_F(OperationsTest, TheSelfUpdateSaysInAFieldWhetherTheLauncherIsCurrent) {
    const json record = {{"data",
                          {{"id", testing::kLauncherId},
                           {"createdAt", "2026-01-01T00:00:00Z"},
                           {"name", "L"},
                           {"description", ""},
                           {"releases",
                            {{"entities",
                              json::array({{{"id", "aaaaaaaa-0000-4000-8000-000000000001"},
                                            {"createdAt", "2026-01-01T00:00:00Z"},
                                            {"version", "1.0.0"},
                                            {"archive", false}}})}}}}}};
    server.Set(testing::kLauncherPath, Reply::Json(record.dump()));
    const auto markVersion = [&](const char* version) {
        ASSERT_TRUE(marker::WriteVersion(root.Path(), *Semver::Parse(version)));
    };
    const auto setUpdating = [&] {
        ASSERT_TRUE(bindings.Invoke("SetLauncherUpdateStatus", json::array({true, "launcher-update-progress"})));
    };
    const struct {
        const char* name;
        std::function<void()> before;
        std::optional<json> result;  // the answer, or nullopt for a rejection with `error`
        std::string error;
    } steps[] = {
        {"the launcher's version is the newest release's", [&] { markVersion("1.0.0"); }, json{{"upToDate", true}}, ""},
        {"a newer release without a file to download", [&] { markVersion("0.9.0"); }, std::nullopt, "no release files"},
        {"an update already under way", setUpdating, std::nullopt, "launcher is updating"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        auto got = bindings.Invoke("UpdateLauncher", json::array());
        if (step.result) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, *step.result);
        } else {
            ASSERT_FALSE(got) << got->dump();
            EXPECT_EQ(got.error().Message(), step.error);
        }
    }
}

// An application with a release and its file, each key sent out of field order, so that only
// a writer that follows the fields can put them back.
constexpr const char* kRichApp = R"({"data":{
    "releases":{"total":1,"entities":[{
        "files":{"total":1,"entities":[{
            "platform":"Win64","size":1234,"url":"https://cdn.example.com/game-1.2.0.zip","type":"release-archive",
            "createdAt":"2024-01-03T00:00:00Z","id":"0f8fad5b-d9cb-469f-a165-70867728950e"}]},
        "archive":true,"name":"First release","version":"1.2.0","entityType":"release",
        "createdAt":"2024-01-02T03:04:05Z","id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"}]},
    "name":"Game","dislikes":2,"likes":5,"entityType":"app","external":false,"description":"A game",
    "public":true,"updatedAt":"2024-02-03T04:05:06Z","createdAt":"2024-01-02T03:04:05Z",
    "id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})";

TEST_F(OperationsTest, RecordsReachThePageWithTheirKeysInFieldOrder) {
    server.Set(kAppPath, Reply::Json(kRichApp));
    bridge = std::make_shared<Bridge>(LauncherBindings(launcher), Bridge::Wake{});
    pageContext = std::make_unique<ShellContext>(bridge, LogLevel::Error);
    launcher.OnStartup(*pageContext);

    // The call's record travels twice in one batch: in the "launcher-app" event and as the
    // call's result.
    bridge->Receive(json{{"id", 7}, {"name", "GetAppMetadata"}, {"args", json::array({kAppId})}}.dump());
    bridge->WaitForCalls();
    const std::string batch = bridge->TakeBatch();
    // An ordered document keeps the keys in the order the text has them.
    const auto items = nlohmann::ordered_json::parse(batch);
    ASSERT_TRUE(items.is_array()) << batch;
    const nlohmann::ordered_json* event = nullptr;
    const nlohmann::ordered_json* reply = nullptr;
    for (const auto& item : items) {
        if (item.contains("event") && item["event"] == "launcher-app") event = &item;
        if (item.contains("id") && item["id"] == 7) reply = &item;
    }
    ASSERT_NE(event, nullptr) << batch;
    ASSERT_NE(reply, nullptr) << batch;
    ASSERT_TRUE(reply->contains("result")) << batch;
    const auto& result = reply->at("result");
    const auto& emitted = event->at("values").at(0);

    // Identifier, then timestamps, then the entity's fields, then the application's own.
    const std::vector<std::string> appKeys{"id",    "createdAt", "updatedAt",   "entityType", "public",  "likes",
                                           "dislikes", "name",   "description", "external",   "releases"};
    EXPECT_EQ(topKeys(result), appKeys);
    EXPECT_EQ(topKeys(emitted), appKeys);
    const auto& release = result.at("releases").at("entities").at(0);
    EXPECT_EQ(topKeys(release),
              (std::vector<std::string>{"id", "createdAt", "entityType", "files", "version", "name", "archive"}));
    EXPECT_EQ(topKeys(release.at("files")), (std::vector<std::string>{"entities", "total"}));
    EXPECT_EQ(topKeys(release.at("files").at("entities").at(0)),
              (std::vector<std::string>{"id", "createdAt", "type", "url", "size", "platform"}));

    // Every key at every depth as the model's own text writer puts it.
    auto decoded = model::Decode<model::AppV2Wrapper>(kRichApp);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    const auto written = nlohmann::ordered_json::parse(model::Encode(decoded->Payload));
    EXPECT_EQ(keysInOrder(result), keysInOrder(written));
    EXPECT_EQ(keysInOrder(emitted), keysInOrder(written));
    EXPECT_EQ(result, written);
}

TEST_F(OperationsTest, ValuesThatThePageSendsComeBackInItsOwnKeyOrder) {
    bridge = std::make_shared<Bridge>(LauncherBindings(launcher), Bridge::Wake{});
    pageContext = std::make_unique<ShellContext>(bridge, LogLevel::Error);
    launcher.OnStartup(*pageContext);

    bridge->Receive(R"({"id":1,"name":"EmitEvent","args":["page-said",{"zeta":1,"alpha":{"y":2,"b":3}}]})");
    bridge->WaitForCalls();
    EXPECT_EQ(bridge->TakeBatch(),
              R"([{"event":"page-said","values":[{"zeta":1,"alpha":{"y":2,"b":3}}]},{"id":1,"result":null}])");
}

}  // namespace
}  // namespace launcher::shell
