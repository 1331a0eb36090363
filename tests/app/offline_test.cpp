// The launcher without its catalogue: the answers it keeps beside itself, read back after the
// server has gone, damaged files counted as none, no API key on disk, and an installed
// application found and started without a single request.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/library_fixture.h"
#include "platform/file.h"

namespace launcher::app::library_test {
namespace {

constexpr const char* kSecret = "sk-live-0123456789abcdef";

class OfflineTest : public LibraryTest {
protected:
    std::string cacheFile(const std::string& name) const { return root.Sub(".cache/") + name; }

    // The launcher's record and its first page, each with an owner that carries an API key.
    void serveCatalogue(const std::vector<nlohmann::json>& apps) {
        nlohmann::json owner = {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"name", "Studio"}, {"apiKey", kSecret}};
        nlohmann::json launcherRecord = {{"id", "1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1"},
                                         {"createdAt", "2024-01-02T03:04:05Z"},
                                         {"name", "Launcher"},
                                         {"owner", owner}};
        server.Set(std::string("/v2/launchers/public/") + kLauncherId, Reply::Json(nlohmann::json{{"data", launcherRecord}}.dump()));
        nlohmann::json list = nlohmann::json::array();
        for (nlohmann::json app : apps) {
            app["owner"] = owner;
            list.push_back(app);
        }
        server.Set(std::string("/v2/launchers/public/") + kLauncherId + "/apps", Reply::Json(nlohmann::json{{"data", list}}.dump()));
    }

    // What the page does on an ordinary start: the launcher's record, then the first page.
    void openLibrary(Launcher& l) {
        ASSERT_TRUE(l.GetLauncherMetadata());
        ASSERT_TRUE(l.IndexLauncherApps(0, 100));
    }

    // A second launcher in the same folder, as after a restart; its catalogue is `server`
    // unless that has stopped.
    std::unique_ptr<Launcher> restart() {
        LauncherOptions o = options(kLauncherId);
        o.retryPause = std::chrono::milliseconds(0);
        auto next = std::make_unique<Launcher>(system, o);
        next->OnStartup(ctx);
        return next;
    }

    static std::vector<std::string> names(const model::AppV2List& apps) {
        std::vector<std::string> out;
        if (apps) {
            for (const auto& app : *apps) out.push_back(app.Name);
        }
        return out;
    }
};

TEST_F(OfflineTest, AnswersKeptOnlineAreReadBackOnceTheCatalogueIsGone) {
    const nlohmann::json game = serveArchiveApp(kAppId, "Game", "1.2.3", {ZipEntry::File("Game.exe", "MZ game")});
    serveCatalogue({game, {{"id", kOtherAppId}, {"createdAt", "2024-01-02T03:04:05Z"}, {"name", "Other"}}});
    openLibrary(*launcher);
    ASSERT_TRUE(launcher->GetAppMetadata(id(kAppId)));
    const auto online = launcher->GetCatalogueStatus();
    EXPECT_EQ(online.reachable, std::optional<bool>(true));
    ASSERT_TRUE(online.lastContact.has_value());
    EXPECT_TRUE(online.cached);

    server.Stop();
    auto offline = restart();
    // Nothing asked yet in this run: the last contact is the cache's.
    const auto before = offline->GetCatalogueStatus();
    EXPECT_FALSE(before.reachable.has_value());
    ASSERT_TRUE(before.lastContact.has_value());
    EXPECT_LE(before.lastContact->UnixSeconds(), Now().UnixSeconds());
    EXPECT_TRUE(before.cached);

    // The written operation keeps its written failure.
    auto live = offline->GetLauncherMetadata();
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().Message().starts_with("failed to get launcher metadata: failed to send a HTTP GET request: "))
        << live.error().Message();
    EXPECT_EQ(offline->GetCatalogueStatus().reachable, std::optional<bool>(false));
    EXPECT_FALSE(offline->ProbeCatalogue());

    auto library = offline->GetCachedLibrary();
    ASSERT_TRUE(library) << library.error().Message();
    ASSERT_TRUE(library->launcher.has_value());
    EXPECT_EQ(library->launcher->Name, "Launcher");
    EXPECT_EQ(names(library->apps), (std::vector<std::string>{"Game", "Other"}));

    // The application's own record, with its releases; another only from the list.
    auto app = offline->GetCachedAppMetadata(id(kAppId));
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(app->value.Name, "Game");
    ASSERT_TRUE(app->value.Releases);
    EXPECT_EQ(app->value.Releases->Entities.size(), 1u);
    auto other = offline->GetCachedAppMetadata(id(kOtherAppId));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->value.Name, "Other");
    auto unknown = offline->GetCachedAppMetadata(id("00000000-0000-4000-8000-00000000dead"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "no cached app");
}

TEST_F(OfflineTest, AnInstalledApplicationStartsWithoutTheCatalogue) {
    // The walk would find A/other.sh first: Game.exe is found because the kept record gives
    // the application's name.
    const nlohmann::json game = serveArchiveApp(kAppId, "Game", "1.2.3",
                                                {ZipEntry::File("A/other.sh", "#!/bin/sh\necho wrong > ran\n"),
                                                 ZipEntry::File("Game.exe", "#!/bin/sh\necho started > ran\n")});
    serveCatalogue({game});
    openLibrary(*launcher);
    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(installed) << installed.error().Message();

    server.Stop();
    auto offline = restart();
    system.StartForReal(true);
    const std::size_t requestsBefore = server.RequestCount();

    auto local = offline->IsAppInstalledLocally(id(kAppId));
    ASSERT_TRUE(local) << local.error().Message();
    EXPECT_TRUE(*local);
    auto absent = offline->IsAppInstalledLocally(id(kOtherAppId));
    ASSERT_TRUE(absent) << absent.error().Message();
    EXPECT_FALSE(*absent);

    // The written operation needs the catalogue and fails; the one beside it starts the program.
    EXPECT_FALSE(offline->LaunchApp(id(kAppId)));
    ctx.Clear();
    auto launched = offline->LaunchInstalledApp(id(kAppId));
    ASSERT_TRUE(launched) << launched.error().Message();
    const auto started = system.StartedProcesses();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().program, appDir() + "/Game.exe");
    EXPECT_EQ(started.back().options.workingDir, appDir());
    // The program really ran, in its folder.
    const std::string ran = appDir() + "/ran";
    for (int i = 0; i < 2000 && !exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(TempDir::Read(ran), "started\n");

    auto notInstalled = offline->LaunchInstalledApp(id(kOtherAppId));
    ASSERT_FALSE(notInstalled);
    EXPECT_TRUE(notInstalled.error().Message().starts_with("failed to get app executable: ")) << notInstalled.error().Message();
    EXPECT_TRUE(IsNotExist(notInstalled.error()));
    // Only the written LaunchApp asked the (stopped) catalogue; nothing else tried.
    EXPECT_EQ(server.RequestCount(), requestsBefore);
}

TEST_F(OfflineTest, NoApiKeyReachesTheDisk) {
    const nlohmann::json game = {{"id", kAppId}, {"createdAt", "2024-01-02T03:04:05Z"}, {"name", "Game"},
                                 {"owner", {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"name", "Studio"}, {"apiKey", kSecret}}}};
    server.Set(std::string("/v2/apps/public/") + kAppId, Reply::Json(nlohmann::json{{"data", game}}.dump()));
    serveCatalogue({game});
    openLibrary(*launcher);
    ASSERT_TRUE(launcher->GetAppMetadata(id(kAppId)));
    ASSERT_TRUE(launcher->ProbeCatalogue());

    int files = 0;
    for (const std::string& name : {std::string("launcher.json"), std::string("apps.json"), std::string("apps/") + kAppId + ".json"}) {
        SCOPED_TRACE(name);
        const std::string text = TempDir::Read(cacheFile(name));
        ++files;
        EXPECT_EQ(text.find(kSecret), std::string::npos);
        EXPECT_EQ(text.find("apiKey"), std::string::npos);
        // The owner itself is kept.
        EXPECT_NE(text.find("Studio"), std::string::npos);
    }
    EXPECT_EQ(files, 3);
}

TEST_F(OfflineTest, ADamagedCacheCountsAsNone) {
    const nlohmann::json game = serveArchiveApp(kAppId, "Game", "1.2.3", {ZipEntry::File("Game.exe", "MZ game")});
    serveCatalogue({game});
    openLibrary(*launcher);
    ASSERT_TRUE(launcher->GetAppMetadata(id(kAppId)));
    ASSERT_TRUE(launcher->InstallApp(id(kAppId)));
    const std::string good = TempDir::Read(cacheFile("apps.json"));
    const std::string goodLauncher = TempDir::Read(cacheFile("launcher.json"));
    const std::string appFile = std::string("apps/") + kAppId + ".json";
    server.Stop();

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"truncated", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"not JSON", "this is not JSON"},
        {"no time", R"({"data":[]})"},
        {"a time that does not parse", R"({"savedAt":"yesterday","data":[]})"},
        {"a record that fails decoding", R"({"savedAt":"2026-01-02T03:04:05Z","data":[{"id":"not-a-uuid","name":"Game"}]})"},
        {"data of the wrong kind", R"({"savedAt":"2026-01-02T03:04:05Z","data":"Game"})"},
        {"larger than a live answer may be", R"({"savedAt":"2026-01-02T03:04:05Z","data":[)" + std::string(70u << 20, ' ') + "]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : {std::string("apps.json"), std::string("launcher.json"), appFile}) {
            ASSERT_TRUE(platform::WriteFile(cacheFile(name), c.text, 0600));
        }
        auto offline = restart();
        const auto status = offline->GetCatalogueStatus();
        EXPECT_FALSE(status.cached);
        EXPECT_FALSE(status.lastContact.has_value());
        auto library = offline->GetCachedLibrary();
        ASSERT_FALSE(library);
        EXPECT_EQ(library.error().Message(), "no cached library");
        auto app = offline->GetCachedAppMetadata(id(kAppId));
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().Message(), "no cached app");
        // What is installed is still found, by the id and the walk.
        auto local = offline->IsAppInstalledLocally(id(kAppId));
        ASSERT_TRUE(local) << local.error().Message();
        EXPECT_TRUE(*local);
    }

    // One good file is enough for a library; a leftover temporary file of a write that was cut
    // short changes nothing.
    ASSERT_TRUE(platform::WriteFile(cacheFile("apps.json"), good, 0600));
    ASSERT_TRUE(platform::WriteFile(cacheFile("apps.json.tmp"), good.substr(0, 10), 0600));
    auto offline = restart();
    auto library = offline->GetCachedLibrary();
    ASSERT_TRUE(library);
    EXPECT_FALSE(library->launcher.has_value());
    EXPECT_EQ(names(library->apps), std::vector<std::string>{"Game"});
    ASSERT_TRUE(platform::WriteFile(cacheFile("launcher.json"), goodLauncher, 0600));
    EXPECT_TRUE(offline->GetCachedLibrary()->launcher.has_value());
}

TEST_F(OfflineTest, TheLastRequestSaysWhetherTheCatalogueAnswered) {
    LauncherOptions o = options(kLauncherId);
    o.retryPause = std::chrono::milliseconds(0);
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        std::optional<bool> reachable;
    };
    std::vector<Case> cases{
        {"a good answer", Reply::Json(R"({"data":{"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1","createdAt":"2024-01-02T03:04:05Z","name":"L"}})"), true, true},
        {"a server error", Reply::Json(R"({"message":"down"})", 503), false, true},
        {"an answer that does not decode", Reply::Json("{"), false, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        TestSystem fresh(folder.Sub("launcher"));
        Launcher l(fresh, o);
        l.OnStartup(ctx);
        EXPECT_FALSE(l.GetCatalogueStatus().reachable.has_value());
        server.Set(std::string("/v2/launchers/public/") + kLauncherId, c.reply);
        EXPECT_EQ(l.ProbeCatalogue(), c.ok);
        EXPECT_EQ(l.GetCatalogueStatus().reachable, c.reachable);
        // Only a good answer counts as contact and is kept.
        EXPECT_EQ(l.GetCatalogueStatus().lastContact.has_value(), c.ok);
        EXPECT_EQ(exists(folder.Sub(".cache/launcher.json")), c.ok);
    }

    // A catalogue that cannot be reached at all.
    TempDir folder;
    TestSystem fresh(folder.Sub("launcher"));
    LauncherOptions gone = o;
    {
        TestServer closed;
        gone.catalogue.apiBaseUrl = closed.Url() + "/v2";
    }
    Launcher l(fresh, gone);
    l.OnStartup(ctx);
    EXPECT_FALSE(l.ProbeCatalogue());
    EXPECT_EQ(l.GetCatalogueStatus().reachable, std::optional<bool>(false));
    EXPECT_FALSE(l.GetAppMetadata(id(kAppId)));
    EXPECT_EQ(l.GetCatalogueStatus().reachable, std::optional<bool>(false));
}

TEST(OfflineCacheTest, KeepsAtMostItsShareOfApplicationRecords) {
    TempDir folder;
    const OfflineCache cache(folder.Sub("cache"), 1u << 20);
    const Time now = Now();
    auto record = [](int n) {
        model::AppV2 app;
        app.Id = *Uuid::Parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
        app.Name = fmt::format("App {}", n);
        return app;
    };
    // The kept list names the first ten.
    model::AppV2List listed = std::vector<model::AppV2>{};
    for (int n = 0; n < 10; ++n) listed->push_back(record(n));
    ASSERT_TRUE(cache.SaveApps(listed, now));
    for (int n = 0; n < static_cast<int>(OfflineCache::kMaxApps); ++n) ASSERT_TRUE(cache.SaveApp(record(n), now));
    const auto count = [&] { return platform::ListFolder(folder.Sub("cache/apps"))->size(); };
    ASSERT_EQ(count(), OfflineCache::kMaxApps);

    // A new record takes the place of one the list does not name; the listed ones stay.
    ASSERT_TRUE(cache.SaveApp(record(1000), now));
    EXPECT_EQ(count(), OfflineCache::kMaxApps);
    EXPECT_TRUE(cache.LoadApp(record(1000).Id));
    for (int n = 0; n < 10; ++n) EXPECT_EQ(cache.LoadApp(record(n).Id)->value.Name, record(n).Name);
    // Saving a kept record again needs no room.
    ASSERT_TRUE(cache.SaveApp(record(5), now));
    EXPECT_EQ(count(), OfflineCache::kMaxApps);

    // When the list names every kept record, a new one is not kept.
    model::AppV2List all = std::vector<model::AppV2>{};
    const auto kept = platform::ListFolder(folder.Sub("cache/apps"));
    ASSERT_TRUE(kept);
    for (const std::string& name : *kept) {
        model::AppV2 app;
        app.Id = *Uuid::Parse(name.substr(0, name.size() - 5));
        all->push_back(app);
    }
    ASSERT_TRUE(cache.SaveApps(all, now));
    auto refused = cache.SaveApp(record(2000), now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(count(), OfflineCache::kMaxApps);
    EXPECT_FALSE(cache.LoadApp(record(2000).Id));
}

}  // namespace
}  // namespace launcher::app::library_test
