// The page's operation table: every operation of the launcher object is bound by its written
// name, calls are decoded by the declared argument kinds, and results and errors come back in
// the forms the page reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launcher.h"
#include "shell/operations.h"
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
    app::Launcher launcher;
    Bindings bindings;
};

TEST_F(OperationsTest, EveryOperationOfTheLauncherIsBoundByItsName) {
    const std::vector<std::string> expected{
        "CheckForAppUpdates", "CheckForUpdates",    "DeleteApp",           "EmitEvent",
        "GetAppMetadata",     "GetIsUpdatingApp",   "GetLastEvent",        "GetLauncherMetadata",
        "IndexLauncherApps",  "InstallApp",         "IsAppInstalled",      "LaunchApp",
        "OpenUrl",            "SetAppUpdateStatus", "SetLauncherUpdateStatus", "StartFirstInstance",
        "StartGameClientListener", "UpdateApp",     "UpdateLauncher",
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

}  // namespace
}  // namespace launcher::shell
