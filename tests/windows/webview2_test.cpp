// The WebView2 loader that the launcher carries, written out, checked and loaded for real under
// Wine, and the runtime check's whole road on Windows: the runtime's version read by the real
// loader (from a stand-in runtime's version resource), the installer fetched from a loopback
// HTTPS server, started and waited for.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_ca.h"
#include "shell/webview2_loader.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher::shell {
namespace {

using testing::RecordingContext;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;

std::string loaderImage() {
    static const std::string image = TempDir::Read(LOADER_DLL);
    return image;
}

// Where a runtime folder keeps its web-view library, whose version resource tells the version.
constexpr const char* RuntimeLibrary = "/EBWebView/x64/EmbeddedBrowserWebView.dll";

// A stand-in runtime folder: the web-view library alone, with its version resource.
std::string runtimeFolder(const TempDir& dir, const std::string& name, const std::string& library) {
    const std::string folder = dir.Sub(name);
    std::filesystem::create_directories(folder + "/EBWebView/x64");
    std::filesystem::copy_file(library, folder + RuntimeLibrary);
    return folder;
}

void setVariable(const wchar_t* name, const std::string& value) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : std::filesystem::path(value).wstring().c_str());
}

TEST(WebView2LoaderTest, TheLoaderIsWrittenBesideTheExecutableAndLoaded) {
    ASSERT_GT(loaderImage().size(), 4096u);
    // No file yet, and one that holds something else (an older launcher's loader, damage).
    for (const char* before : {"", "not the loader"}) {
        SCOPED_TRACE(before);
        TempDir dir;
        if (*before != '\0') dir.Write("WebView2Loader.dll", before);
        auto loader = WebView2Loader::Load(loaderImage(), dir.Path());
        ASSERT_TRUE(loader) << loader.error().Message();
        EXPECT_EQ((*loader)->Path(), dir.Path() + "/WebView2Loader.dll");
        EXPECT_EQ(TempDir::Read(dir.Sub("WebView2Loader.dll")), loaderImage());
        EXPECT_FALSE(std::filesystem::exists(dir.Sub("WebView2Loader.dll.new")));
        // Wine has no WebView2 runtime: the loader finds none.
        EXPECT_EQ((*loader)->InstalledVersion(), std::nullopt);
        EXPECT_EQ(RuntimeStateOf((*loader)->InstalledVersion()), RuntimeState::Missing);
    }
}

TEST(WebView2LoaderTest, WhatCannotBeWrittenOrLoadedIsRefused) {
    struct Row {
        const char* name;
        bool folderInTheWay;  // a folder stands where the loader goes
        std::string image;
        const char* says;
    } rows[] = {
        {"a folder in the way", true, loaderImage(), "failed to load the web-view loader: "},
        {"not a program", false, std::string(8192, 'x'), "failed to load the web-view loader: load "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        if (row.folderInTheWay) std::filesystem::create_directories(dir.Sub("WebView2Loader.dll/inside"));
        auto loader = WebView2Loader::Load(row.image, dir.Path());
        ASSERT_FALSE(loader);
        EXPECT_TRUE(loader.error().Message().starts_with(row.says)) << loader.error().Message();
    }
}

TEST(WebView2LoaderTest, TheVersionOfAFixedRuntimeIsRead) {
    TempDir dir;
    struct Row {
        const char* program;
        const char* version;
        RuntimeState state;
    } rows[] = {
        {OLD_RUNTIME_DLL, "93.0.961.52", RuntimeState::Outdated},
        {NEW_RUNTIME_DLL, "120.0.2210.91", RuntimeState::Current},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        WebView2LoaderOptions options;
        options.browserFolder = runtimeFolder(dir, "runtime-" + std::to_string(n++), row.program);
        auto loader = WebView2Loader::Load(loaderImage(), dir.Path(), options);
        ASSERT_TRUE(loader) << loader.error().Message();
        EXPECT_EQ((*loader)->InstalledVersion(), std::optional<std::string>(row.version));
        EXPECT_EQ(RuntimeStateOf((*loader)->InstalledVersion()), row.state);
    }
}

// The check's road with the player's answers recorded: the boxes are the one part not run.
struct Road {
    const char* name;
    const char* runtime;    // the stand-in runtime's library before, none for no runtime
    const char* route;      // where the installer is served; another path answers 404
    int installerExit;
    bool installs;          // the installer puts the current runtime in place
    // Expected:
    std::string_view prompt;
    std::string alertStart;  // empty: no "Error" box
    bool ran;
};

TEST(WebView2RuntimeRoadTest, TheInstallerIsFetchedRunAndWaitedFor) {
    TestServer server;
    server.Set("/setup", Reply::Text(TempDir::Read(INSTALLER_EXE)));
    const Road roads[] = {
        {"outdated, installed", OLD_RUNTIME_DLL, "/setup", 0, true, RuntimeOutdatedText, "", true},
        {"outdated, the installer fails", OLD_RUNTIME_DLL, "/setup", 3, false, RuntimeOutdatedText,
         std::string(RuntimeInstallFailedText), true},
        {"outdated, the installer ends well but changes nothing", OLD_RUNTIME_DLL, "/setup", 0, false,
         RuntimeOutdatedText, std::string(RuntimeInstallFailedText), true},
        {"missing, the installer cannot be fetched", nullptr, "/gone", 0, false, RuntimeMissingText,
         "failed to download the runtime's installer: ", false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        WebView2LoaderOptions options;
        if (road.runtime != nullptr) options.browserFolder = runtimeFolder(dir, "runtime", road.runtime);
        auto loader = WebView2Loader::Load(loaderImage(), dir.Path(), options);
        ASSERT_TRUE(loader) << loader.error().Message();

        const std::string record = dir.Sub("installer-command-line");
        setVariable(L"LAUNCHER_TEST_INSTALLER_RECORD", record);
        setVariable(L"LAUNCHER_TEST_INSTALLER_EXIT", std::to_string(road.installerExit));
        setVariable(L"LAUNCHER_TEST_INSTALLER_FROM", road.installs ? std::string(NEW_RUNTIME_DLL) : "");
        setVariable(L"LAUNCHER_TEST_INSTALLER_TO", road.installs ? options.browserFolder + RuntimeLibrary : "");

        RecordingContext ctx;
        RuntimeSetup setup = WindowsRuntimeSetup(**loader, ctx, server.Url() + road.route, TestCa::Shared().CaFile());
        EXPECT_FALSE(setup.tempDir.empty());
        setup.tempDir = dir.Sub("temp");
        std::filesystem::create_directories(setup.tempDir);
        std::string prompt, alert;
        setup.confirm = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, RuntimePromptTitle);
            prompt = text;
            return true;
        };
        setup.alert = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, RuntimeErrorTitle);
            alert = text;
        };

        auto result = EnsureWebView2Runtime(setup);
        EXPECT_EQ(prompt, road.prompt);
        if (road.alertStart.empty()) {
            EXPECT_TRUE(result) << result.error().Message();
            EXPECT_EQ(alert, "");
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(alert.starts_with(road.alertStart)) << alert;
            EXPECT_EQ(result.error().Message(), alert);
        }
        const std::string installer = setup.tempDir + "/MicrosoftEdgeWebview2Setup.exe";
        EXPECT_EQ(std::filesystem::exists(record), road.ran);
        if (road.ran) {
            EXPECT_EQ(TempDir::Read(installer), TempDir::Read(INSTALLER_EXE));
            EXPECT_NE(TempDir::Read(record).find("/silent /install"), std::string::npos) << TempDir::Read(record);
        }
        if (road.installs) {
            EXPECT_EQ((*loader)->InstalledVersion(), std::optional<std::string>("120.0.2210.91"));
        }
    }
    for (const wchar_t* name : {L"LAUNCHER_TEST_INSTALLER_RECORD", L"LAUNCHER_TEST_INSTALLER_EXIT",
                                L"LAUNCHER_TEST_INSTALLER_FROM", L"LAUNCHER_TEST_INSTALLER_TO"}) {
        SetEnvironmentVariableW(name, nullptr);
    }
}

}  // namespace
}  // namespace launcher::shell
