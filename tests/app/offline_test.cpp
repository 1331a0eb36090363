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

    // The catalogue operation keeps its own failure.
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

    // The operation beside LaunchApp starts the program without asking the catalogue at all.
    ctx.Clear();
    auto launched = offline->LaunchInstalledApp(id(kAppId));
    ASSERT_TRUE(launched) << launched.error().Message();
    const auto started = system.StartedProcesses();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().program, appDir() + "/Game.exe");
    EXPECT_EQ(started.back().options.workingDir, appDir());
    // The program really ran, in its folder.
    const std::string ran = appDir() + "/ran";
    // The file appears before the program's line is in it: wait for the line itself.
    for (int i = 0; i < 2000 && !(exists(ran) && TempDir::Read(ran) == "started\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(TempDir::Read(ran), "started\n");

    auto notInstalled = offline->LaunchInstalledApp(id(kOtherAppId));
    ASSERT_FALSE(notInstalled);
    EXPECT_TRUE(notInstalled.error().Message().starts_with("failed to get app executable: ")) << notInstalled.error().Message();
    EXPECT_TRUE(IsNotExist(notInstalled.error()));
    // Nothing asked the (stopped) catalogue.
    EXPECT_EQ(server.RequestCount(), requestsBefore);
}

// Whether an application is installed is a fact of the disk: however the catalogue fails after
// the install, IsAppInstalled finds the application and LaunchApp starts it, by the kept
// record's name, or by the folder's own search when nothing is kept; one that is not installed
// is still not installed.
TEST_F(OfflineTest, InstalledApplicationsStayInstalledAndStartWhateverTheCatalogueDoes) {
    // The walk would find A/other.exe first: Game.exe is found by the application's name.
    const nlohmann::json game = serveArchiveApp(kAppId, "Game", "1.2.3",
                                                {ZipEntry::File("A/other.exe", "MZ other"), ZipEntry::File("Game.exe", "MZ game")});
    serveCatalogue({game});
    openLibrary(*launcher);
    ASSERT_TRUE(launcher->InstallApp(id(kAppId)));
    const std::string appPath = std::string("/v2/apps/public/") + kAppId;
    const std::string otherPath = std::string("/v2/apps/public/") + kOtherAppId;
    const std::string launcherPath = std::string("/v2/launchers/public/") + kLauncherId;

    struct Case {
        const char* name;
        Reply reply;     // every catalogue request gets it
        bool kept;       // the kept records are still there
        bool restarted;  // a launcher started since, which holds no launcher record
        const char* program;
    };
    Reply dropped = Reply::Json("{}");
    dropped.dropConnection = true;
    const std::vector<Case> cases{
        {"a server error mid-session", Reply::Json(R"({"message":"maintenance"})", 503), true, false, "Game.exe"},
        {"an answer that does not decode", Reply::Json("<html>"), true, false, "Game.exe"},
        {"no answer", dropped, true, false, "Game.exe"},
        {"a server error after a restart", Reply::Json(R"({"message":"maintenance"})", 503), true, true, "Game.exe"},
        {"nothing kept", Reply::Text("gone", 404), false, true, "A/other.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {appPath, otherPath, launcherPath}) server.Set(path, c.reply);
        if (!c.kept) std::filesystem::remove_all(root.Sub(".cache"));
        std::unique_ptr<Launcher> restartedLauncher = c.restarted ? restart() : nullptr;
        Launcher& l = c.restarted ? *restartedLauncher : *launcher;
        ctx.Clear();

        auto installed = l.IsAppInstalled(id(kAppId));
        ASSERT_TRUE(installed) << installed.error().Message();
        EXPECT_TRUE(*installed);
        auto absent = l.IsAppInstalled(id(kOtherAppId));
        ASSERT_FALSE(absent);
        EXPECT_TRUE(IsNotExist(absent.error())) << absent.error().Message();

        const std::size_t startedBefore = system.StartedProcesses().size();
        auto launched = l.LaunchApp(id(kAppId));
        ASSERT_TRUE(launched) << launched.error().Message();
        const auto started = system.StartedProcesses();
        ASSERT_EQ(started.size(), startedBefore + 1);
        EXPECT_EQ(started.back().program, appDir() + "/" + c.program);
        auto notInstalled = l.LaunchApp(id(kOtherAppId));
        ASSERT_FALSE(notInstalled);
        EXPECT_TRUE(notInstalled.error().Message().starts_with("failed to get app executable: "))
            << notInstalled.error().Message();
        EXPECT_TRUE(IsNotExist(notInstalled.error()));
        EXPECT_EQ(system.StartedProcesses().size(), startedBefore + 1);
        // The catalogue was asked, and its failure is what the launcher reports.
        EXPECT_EQ(l.GetCatalogueStatus().reachable, std::optional<bool>(false));
    }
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

// Any failure of the catalogue means that its live answer cannot be had: the status says no,
// with the kind and a player's words for it, and the whole error beside them.
TEST_F(OfflineTest, TheLastRequestSaysWhetherTheCatalogueGaveItsAnswerAndWhyNot) {
    LauncherOptions o = options(kLauncherId);
    o.retryPause = std::chrono::milliseconds(0);
    const std::string launcherPath = std::string("/v2/launchers/public/") + kLauncherId;
    const std::string good = R"({"data":{"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19e0e3a8b1","createdAt":"2024-01-02T03:04:05Z","name":"L"}})";
    // A server whose certificate comes from an authority the launcher does not trust.
    const auto stranger = TestCa::Create();
    TestServer untrusted(TestServer::Options{.tls = true, .ca = stranger.get()});
    untrusted.Set(launcherPath, Reply::Json(good));
    std::string closedUrl;
    {
        TestServer closed;
        closedUrl = closed.ApiBaseUrl();
    }
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // from `server`; none: the base address below
        std::string baseUrl;
        bool ok;
        const char* kind;  // "" when no failure is told
        const char* message;
        std::uint64_t maxResponseSize = catalogue::MaxResponseSize;
        std::chrono::milliseconds stallTimeout = catalogue::ClientOptions{}.stallTimeout;
    };
    Reply cut = Reply::Json(good);
    cut.declaredLength = good.size() * 2;
    // A server that takes the request and never answers it (until it stops).
    Reply silent = Reply::Json(good);
    silent.holdBeforeHeaders = std::make_shared<testing::Gate>();
    const std::vector<Case> cases{
        {"a good answer", Reply::Json(good), "", true, "", ""},
        {"a server error", Reply::Json(R"({"message":"down"})", 503), "", false, "status", "the server answered 503"},
        {"not found", Reply::Text("no such launcher", 404), "", false, "status", "the server answered 404"},
        {"an answer that does not decode", Reply::Json("{"), "", false, "malformed", "the server's answer could not be read"},
        {"an answer past the size limit", Reply::Json(good), "", false, "malformed", "the server's answer could not be read", 16},
        {"an answer that breaks off", cut, "", false, "unreachable",
         "the server could not be reached"},
        {"no server at all", std::nullopt, closedUrl, false, "unreachable", "the server could not be reached"},
        {"an untrusted certificate", std::nullopt, untrusted.ApiBaseUrl(), false, "tls",
         "the secure connection to the server failed"},
        {"an answer that never comes", silent, "", false, "timeout", "the server did not answer in time",
         catalogue::MaxResponseSize, std::chrono::milliseconds(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        TestSystem fresh(folder.Sub("launcher"));
        LauncherOptions caseOptions = o;
        caseOptions.catalogue.maxResponseSize = c.maxResponseSize;
        caseOptions.catalogue.stallTimeout = c.stallTimeout;
        if (!c.baseUrl.empty()) caseOptions.catalogue.apiBaseUrl = c.baseUrl;
        if (c.reply) server.Set(launcherPath, *c.reply);
        Launcher l(fresh, caseOptions);
        l.OnStartup(ctx);
        EXPECT_FALSE(l.GetCatalogueStatus().reachable.has_value());
        EXPECT_EQ(l.ProbeCatalogue(), c.ok);
        const auto status = l.GetCatalogueStatus();
        EXPECT_EQ(status.reachable, std::optional<bool>(c.ok));
        // Only a good answer counts as contact and is kept.
        EXPECT_EQ(status.lastContact.has_value(), c.ok);
        EXPECT_EQ(exists(folder.Sub(".cache/launcher.json")), c.ok);
        ASSERT_EQ(status.failure.has_value(), !c.ok);
        if (c.ok) continue;
        EXPECT_EQ(status.failure->kind, c.kind);
        EXPECT_EQ(status.failure->message, c.message);
        EXPECT_TRUE(status.failure->detail.starts_with("failed to ")) << status.failure->detail;

        // The next good answer clears the failure.
        if (!c.reply || c.maxResponseSize != catalogue::MaxResponseSize || c.reply->holdBeforeHeaders) continue;
        server.Set(launcherPath, Reply::Json(good));
        EXPECT_TRUE(l.ProbeCatalogue());
        EXPECT_EQ(l.GetCatalogueStatus().reachable, std::optional<bool>(true));
        EXPECT_FALSE(l.GetCatalogueStatus().failure.has_value());
    }

    // Every request of the catalogue notes its failure, not only the probe; a request never sent
    // (no application id) says nothing about it.
    TempDir folder;
    TestSystem fresh(folder.Sub("launcher"));
    LauncherOptions gone = o;
    gone.catalogue.apiBaseUrl = closedUrl;
    Launcher l(fresh, gone);
    l.OnStartup(ctx);
    EXPECT_FALSE(l.GetAppMetadata(NilUuid));
    EXPECT_FALSE(l.GetCatalogueStatus().reachable.has_value());
    EXPECT_FALSE(l.GetAppMetadata(id(kAppId)));
    EXPECT_EQ(l.GetCatalogueStatus().reachable, std::optional<bool>(false));
    EXPECT_EQ(l.GetCatalogueStatus().failure->kind, "unreachable");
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
