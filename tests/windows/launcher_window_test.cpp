// launcher.exe's whole road through its window under Wine, with a stand-in WebView2 runtime
// (standin_webview2.cpp) in place of the loader it carries: the stand-in plays the page
// through the view's events (the page and its files served by the launcher, the bridge's calls
// and batches, the ways out of the launcher's origin, the close) and writes what it saw to a
// transcript, which this suite reads once launcher.exe has ended.
//
// The catalogue is a loopback HTTPS server on the Linux side (windows_test_server) on the
// address that this build's launcher.exe is made for (LAUNCHER_API_BASE_URL), and the trust
// anchor the launcher is made for (LAUNCHER_CA_FILE) is written here with the CA of that
// server.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fixtures/zip_builder.h"
#include "marker/marker.h"
#include "support/constants.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "launcher_exe_support.h"

namespace launcher {
namespace {

using nlohmann::json;
using testing::LoopbackOrigin;
using testing::LoopbackPort;
using testing::OfKind;
using testing::ReadTranscript;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;
using testing::WriteTrustAnchor;
using testing::ZipEntry;

constexpr const char* Origin = "https://launcher.invalid";
constexpr const char* LauncherName = "Stand-in Launcher";
constexpr const char* AppId = testing::kAppId;
constexpr const char* AppName = "Lantern";
constexpr const char* GameBytes = "MZ lantern";

std::wstring wide(const std::string& text) { return std::filesystem::path(text).wstring(); }

// Where an address of the page's origin comes from in the sources: the bridge's scripts
// beside the window's code, everything else from the built page.
std::string sourceOf(const std::string& uri) {
    const std::string path = uri.substr(std::string(Origin).size() + 1);
    if (path.starts_with("bridge/")) return std::string(BRIDGE_DIR) + "/" + path.substr(7);
    return std::string(PAGE_DIR) + "/" + path;
}

class LauncherWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(LoopbackPort(), 0) << "this launcher.exe is not built for a loopback catalogue: "
                                      << config::ApiBaseUrl;
        ASSERT_STRNE(config::CaFile, "") << "this launcher.exe is built without a trust anchor of its own";
        WriteTrustAnchor();

        const std::string base = LoopbackOrigin();
        const std::string launcherPath = std::string("/v2/launchers/public/") + config::LauncherId;
        server.Set(launcherPath, Reply::Json(json{{"data",
                                                   {{"id", config::LauncherId},
                                                    {"createdAt", "2024-01-02T03:04:05Z"},
                                                    {"name", LauncherName},
                                                    {"description", ""}}}}
                                                 .dump()));
        const json summary = {{"id", AppId}, {"createdAt", "2024-01-02T03:04:05Z"}, {"name", AppName}};
        server.Set(launcherPath + "/apps", Reply::Json(json{{"data", json::array({summary})}}.dump()));

        testing::WriteZip(scratch.Sub("lantern.zip"), {ZipEntry::File("Lantern.exe", GameBytes)});
        Reply archive;
        archive.contentType = "application/zip";
        archive.body = TempDir::Read(scratch.Sub("lantern.zip"));
        archiveSize = static_cast<std::int64_t>(archive.body.size());
        server.Set("/files/lantern-1.2.3.zip", archive);
        json app = summary;
        app["releases"] = {{"entities",
                            {{{"id", "00000000-0000-4000-8000-0000000000a1"},
                              {"createdAt", "2024-01-02T03:04:05Z"},
                              {"version", "1.2.3"},
                              {"archive", true},
                              {"files",
                               {{"entities",
                                 {{{"id", "00000000-0000-4000-8000-0000000000f1"},
                                   {"createdAt", "2024-01-02T03:04:05Z"},
                                   {"type", "release-archive"},
                                   {"url", base + "/files/lantern-1.2.3.zip"},
                                   {"size", archiveSize}}}}}}}}}};
        server.Set(std::string("/v2/apps/public/") + AppId, Reply::Json(json{{"data", app}}.dump()));
    }

    // Starts launcher.exe from a folder of its own with the stand-in runtime and waits for it
    // to end; its exit code, or -1 when it had to be ended.
    int runLauncher() {
        const std::string exe = dir.Sub("launcher.exe");
        std::filesystem::copy_file(LAUNCHER_EXE, exe);
        SetEnvironmentVariableW(L"LAUNCHER_WEBVIEW2_LOADER_DLL", wide(STANDIN_DLL).c_str());
        SetEnvironmentVariableW(L"STANDIN_WEBVIEW2_TRANSCRIPT", wide(transcriptFile()).c_str());
        std::wstring commandLine = L"\"" + wide(exe) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(wide(exe).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                            wide(dir.Path()).c_str(), &startup, &process);
        SetEnvironmentVariableW(L"LAUNCHER_WEBVIEW2_LOADER_DLL", nullptr);
        SetEnvironmentVariableW(L"STANDIN_WEBVIEW2_TRANSCRIPT", nullptr);
        if (!started) {
            ADD_FAILURE() << "launcher.exe did not start: " << GetLastError();
            return -1;
        }
        CloseHandle(process.hThread);
        // A bound for a launcher that never ends; the road itself takes seconds.
        DWORD code = static_cast<DWORD>(-1);
        if (WaitForSingleObject(process.hProcess, 100000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            ADD_FAILURE() << "launcher.exe did not end";
        } else {
            GetExitCodeProcess(process.hProcess, &code);
        }
        CloseHandle(process.hProcess);
        return static_cast<int>(code);
    }

    std::string transcriptFile() const { return dir.Sub("transcript.jsonl"); }

    // On a failure: the transcript, with the files' texts as their sizes, and the launcher's log.
    void TearDown() override {
        if (!HasFailure()) return;
        std::cerr << "---- transcript ----\n";
        for (json line : ReadTranscript(transcriptFile())) {
            if (line.contains("body")) line["body"] = std::to_string(line["body"].get<std::string>().size()) + " bytes";
            if (line.contains("scripts")) line["scripts"] = std::to_string(line["scripts"].size()) + " scripts";
            std::cerr << line.dump() << "\n";
        }
        std::cerr << "---- launcher.log ----\n" << TempDir::Read(dir.Sub("launcher.log")) << "\n";
    }

    TempDir dir;
    TempDir scratch;
    TestServer server{TestServer::Options{.tls = true, .ca = nullptr, .workers = 8, .port = LoopbackPort()}};
    std::int64_t archiveSize = 0;
};

// Each page call's answer by the call's name, and the names of the events in the order the
// batches brought them, with the position of each answer among them.
struct Conversation {
    std::map<std::string, json> answers;
    std::map<std::string, size_t> answeredAt;  // how many events had come before the answer
    std::vector<json> events;                  // {"event", "values"} or a run of counts
};

Conversation converse(const std::vector<json>& lines) {
    Conversation c;
    std::map<int, std::string> names;
    for (const auto& line : lines) {
        if (line.value("kind", "") == "call") names[line["message"]["id"].get<int>()] = line["message"]["name"];
        if (line.value("kind", "") != "batch" || !line.value("bridge", false)) continue;
        for (const auto& item : line["items"]) {
            if (item.contains("event")) {
                c.events.push_back(item);
            } else if (item.contains("id") && names.contains(item["id"].get<int>())) {
                const std::string& name = names[item["id"].get<int>()];
                c.answers[name] = item;
                c.answeredAt[name] = c.events.size();
            }
        }
    }
    return c;
}

TEST_F(LauncherWindowTest, ThePageLoadsCallsInstallsAndClosesTheWindow) {
    EXPECT_EQ(runLauncher(), 0);
    const std::vector<json> lines = ReadTranscript(transcriptFile());
    ASSERT_FALSE(lines.empty()) << "the stand-in runtime wrote nothing";
    for (const auto& line : lines) ASSERT_TRUE(line.is_object()) << "a transcript line does not parse";

    // The runtime's environment keeps the view's data out of the launcher's folder.
    const auto environment = OfKind(lines, "environment");
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_EQ(environment[0]["userDataFolder"].get<std::string>().find(dir.Path()), std::string::npos);

    // The page is served from the launcher's origin, which the view is navigated to.
    const auto filters = OfKind(lines, "filter");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]["uri"], std::string(Origin) + "/*");
    const auto navigations = OfKind(lines, "navigation-starting");
    ASSERT_EQ(navigations.size(), 2u);
    EXPECT_EQ(navigations[0]["uri"], std::string(Origin) + "/");
    EXPECT_FALSE(navigations[0]["cancelled"].get<bool>()) << "the launcher's own page was refused";
    EXPECT_EQ(OfKind(lines, "navigation-completed").size(), 1u);

    // The document, and each script and style sheet it names, byte for byte with its type.
    const auto resources = OfKind(lines, "resource");
    ASSERT_FALSE(resources.empty());
    EXPECT_EQ(resources[0]["uri"], std::string(Origin) + "/");
    EXPECT_EQ(resources[0]["status"], 200);
    EXPECT_EQ(resources[0]["contentType"], "text/html");
    EXPECT_EQ(resources[0]["body"], TempDir::Read(std::string(PAGE_DIR) + "/index.html"));
    const std::map<std::string, std::string> types{{".js", "text/javascript"}, {".css", "text/css"}};
    int bundles = 0;
    for (size_t i = 1; i < resources.size(); ++i) {
        const std::string uri = resources[i]["uri"];
        SCOPED_TRACE(uri);
        ASSERT_TRUE(uri.starts_with(std::string(Origin) + "/"));
        EXPECT_TRUE(resources[i]["filtered"].get<bool>());
        EXPECT_EQ(resources[i]["status"], 200);
        const auto type = types.find(std::filesystem::path(uri).extension().string());
        ASSERT_NE(type, types.end()) << "a file of a kind the page does not name";
        EXPECT_EQ(resources[i]["contentType"], type->second);
        EXPECT_EQ(resources[i]["body"], TempDir::Read(sourceOf(uri)));
        if (uri.starts_with(std::string(Origin) + "/assets/") && uri.ends_with(".js")) ++bundles;
    }
    EXPECT_GE(bundles, 1) << "the page's own script was not among the files asked for";

    // The bridge's two scripts stand before the page's code.
    const auto scripts = OfKind(lines, "document-scripts");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0]["scripts"], json::array({TempDir::Read(std::string(BRIDGE_DIR) + "/launcher-bridge.js"),
                                                  TempDir::Read(std::string(BRIDGE_DIR) + "/launcher-events.js")}));

    // The calls' answers, from the catalogue.
    const Conversation c = converse(lines);
    ASSERT_TRUE(c.answers.contains("GetLauncherMetadata"));
    EXPECT_EQ(c.answers.at("GetLauncherMetadata")["result"]["name"], LauncherName);
    EXPECT_EQ(c.answers.at("GetLauncherMetadata")["result"]["id"], config::LauncherId);
    ASSERT_TRUE(c.answers.contains("IndexLauncherApps"));
    const json& apps = c.answers.at("IndexLauncherApps")["result"];
    ASSERT_TRUE(apps.is_array());
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]["id"], AppId);
    EXPECT_EQ(apps[0]["name"], AppName);

    // The install's events in order, the download's counts up to the archive's size, and its
    // answer after its last event.
    ASSERT_TRUE(c.answers.contains("InstallApp"));
    EXPECT_FALSE(c.answers.at("InstallApp").contains("error")) << c.answers.at("InstallApp").dump();
    EXPECT_TRUE(c.answers.at("InstallApp")["result"].is_null());
    std::vector<std::string> installEvents;
    json lastCounts;
    for (size_t i = 0; i < c.answeredAt.at("InstallApp"); ++i) {
        const std::string name = c.events[i]["event"];
        if (!name.starts_with("app-update-")) continue;
        if (installEvents.empty() || installEvents.back() != name) installEvents.push_back(name);
        if (name == "app-update-progress") lastCounts = c.events[i]["counts"];
    }
    EXPECT_EQ(installEvents,
              (std::vector<std::string>{"app-update-progress", "app-update-extracting", "app-update-completed"}));
    ASSERT_TRUE(lastCounts.is_array());
    ASSERT_GE(lastCounts.size(), 2u);
    EXPECT_EQ(lastCounts[lastCounts.size() - 2], archiveSize);
    EXPECT_EQ(lastCounts[lastCounts.size() - 1], archiveSize);
    const json& completed = c.events[c.answeredAt.at("InstallApp") - 1];
    EXPECT_EQ(completed["event"], "app-update-completed");
    EXPECT_EQ(completed["values"][0]["id"], AppId);

    // The install is on disk with its marker.
    const std::string appDir = dir.Sub(std::string("apps/") + AppId);
    EXPECT_EQ(TempDir::Read(appDir + "/Lantern.exe"), GameBytes);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(appDir + "/.version", ec), 12u) << ec.message();
    auto version = marker::ReadVersion(appDir);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(version->String(), "1.2.3");

    // No way out of the launcher's origin: the navigation is cancelled, the new window handled.
    EXPECT_EQ(navigations[1]["uri"], "https://example.com/");
    EXPECT_TRUE(navigations[1]["cancelled"].get<bool>());
    const auto windows = OfKind(lines, "new-window");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0]["handled"].get<bool>());

    // The view allows no host objects and shows no status bar.
    const auto settings = OfKind(lines, "settings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["values"]["hostObjects"], false);
    EXPECT_EQ(settings[0]["values"]["statusBar"], false);

    // The window: "Launcher", 1280 by 720 device-independent pixels of client area, centred on
    // the work area, the view filling it.
    const auto window = OfKind(lines, "window");
    ASSERT_EQ(window.size(), 1u);
    const json& w = window[0];
    EXPECT_EQ(w["title"], "Launcher");
    EXPECT_TRUE(w["visible"].get<bool>());
    const int dpi = w["dpi"];
    const int width = MulDiv(1280, dpi, 96);
    const int height = MulDiv(720, dpi, 96);
    EXPECT_EQ(w["client"], json::array({width, height}));
    const int frameWidth = w["frame"][2].get<int>() - w["frame"][0].get<int>();
    const int frameHeight = w["frame"][3].get<int>() - w["frame"][1].get<int>();
    const int workWidth = w["work"][2].get<int>() - w["work"][0].get<int>();
    const int workHeight = w["work"][3].get<int>() - w["work"][1].get<int>();
    EXPECT_EQ(w["frame"][0].get<int>(), w["work"][0].get<int>() + (workWidth - frameWidth) / 2) << w.dump();
    EXPECT_EQ(w["frame"][1].get<int>(), w["work"][1].get<int>() + (workHeight - frameHeight) / 2) << w.dump();
    const auto bounds = OfKind(lines, "bounds");
    ASSERT_FALSE(bounds.empty());
    EXPECT_EQ(bounds.back()["rect"], json::array({0, 0, width, height}));

    // The page asked to close; the launcher closed its window, and the view with it.
    ASSERT_EQ(OfKind(lines, "close-requested").size(), 1u);
    EXPECT_EQ(lines.back()["kind"], "controller-closed");
}

}  // namespace
}  // namespace launcher
