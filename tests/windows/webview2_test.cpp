// The WebView2 loader that the launcher carries, written out, checked and loaded for real under
// Wine, and the runtime check's whole road on Windows: the runtime's version read by the real
// loader (from a stand-in runtime's version resource in a fixed folder, or from the runtime's
// registration for the user), the installer fetched from a loopback HTTPS server, started and
// waited for.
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

// The runtime's registration for the current user, as its installer leaves it: the value
// "EBWebView" names the folder of one version, named by that version and holding the web-view
// library. The runtime's loader finds the installed runtime there (and takes its version from
// the folder's name).
constexpr const wchar_t* RegistrationKey =
    L"HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Runs the system's reg.exe with the arguments and waits for it: its exit code.
int reg(const std::wstring& arguments) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(system, n) + L"\\reg.exe\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

std::wstring backslashed(const std::string& path) {
    std::wstring wide = std::filesystem::path(path).wstring();
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    return wide;
}

// The registration of this user's runtime while it lives, removed before and after: the other
// tests of the suite run with no runtime installed.
class Registration {
public:
    Registration() { clear(); }
    ~Registration() { clear(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Registers a runtime folder of the version, with the web-view library in it, the way
    // "wine reg add" writes it.
    std::string Add(const TempDir& dir, const std::string& version, const std::string& library) {
        const std::string folder = runtimeFolder(dir, "registered/" + version, library);
        EXPECT_EQ(reg(L"add \"" + std::wstring(RegistrationKey) + L"\" /v EBWebView /t REG_SZ /d \"" +
                      backslashed(folder) + L"\" /f"),
                  0);
        return folder;
    }

private:
    static void clear() { reg(L"delete \"HKCU\\Software\\Microsoft\\EdgeUpdate\" /f"); }
};

TEST(WebView2RegistryTest, TheInstalledRuntimeIsFoundThroughItsRegistration) {
    struct Row {
        const char* version;  // nullptr: nothing registered
        RuntimeState state;
        std::string_view prompt;  // empty: the check passes without asking
    } rows[] = {
        {nullptr, RuntimeState::Missing, RuntimeMissingText},
        {"93.0.961.52", RuntimeState::Outdated, RuntimeOutdatedText},
        {"94.0.992.31", RuntimeState::Current, ""},
        {"120.0.2210.91", RuntimeState::Current, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version != nullptr ? row.version : "none");
        TempDir dir;
        Registration registration;
        if (row.version != nullptr) registration.Add(dir, row.version, NEW_RUNTIME_DLL);
        auto loader = WebView2Loader::Load(loaderImage(), dir.Path());
        ASSERT_TRUE(loader) << loader.error().Message();
        const auto version = (*loader)->InstalledVersion();
        EXPECT_EQ(version, row.version != nullptr ? std::optional<std::string>(row.version) : std::nullopt);
        EXPECT_EQ(RuntimeStateOf(version), row.state);

        RecordingContext ctx;
        RuntimeSetup setup = WindowsRuntimeSetup(**loader, ctx, "https://127.0.0.1:9/never", "");
        std::string prompt;
        setup.confirm = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, RuntimePromptTitle);
            prompt = text;
            return false;
        };
        setup.alert = [](std::string_view, std::string_view text) { ADD_FAILURE() << "an Error box: " << text; };
        auto checked = EnsureWebView2Runtime(setup);
        EXPECT_EQ(prompt, row.prompt);
        if (row.prompt.empty()) {
            EXPECT_TRUE(checked) << checked.error().Message();
        } else {
            ASSERT_FALSE(checked);
            // Cancel: the run fails with these words, which start-up logs after
            // "Error running application: ".
            EXPECT_EQ(checked.error().Message(), "WebView2 runtime not installed");
        }
    }
}

// The check's road with the player's answers recorded: the boxes are the one part not run.
struct Road {
    const char* name;
    const char* runtime;    // the stand-in runtime's library before, none for no runtime
    bool registered;        // the runtime is found through its registration, not a fixed folder
    bool ok;                // the player's answer to the prompt
    const char* route;      // where the installer is served; another path answers 404
    int installerExit;
    bool installs;          // the installer puts the current runtime in place
    // Expected:
    std::string_view prompt;
    std::string errorStart;  // empty: the check passes
    bool alerted;            // the error is shown in an "Error" box
    bool ran;
};

TEST(WebView2RuntimeRoadTest, TheInstallerIsFetchedRunAndWaitedFor) {
    TestServer server;
    server.Set("/setup", Reply::Text(TempDir::Read(INSTALLER_EXE)));
    const std::string failed(RuntimeInstallFailedText);
    const std::string fetchFailed = "failed to download the runtime's installer: ";
    const Road roads[] = {
        {"outdated, installed", OLD_RUNTIME_DLL, false, true, "/setup", 0, true, RuntimeOutdatedText, "", false, true},
        {"outdated, the installer fails", OLD_RUNTIME_DLL, false, true, "/setup", 3, false, RuntimeOutdatedText, failed,
         true, true},
        {"outdated, the installer ends well but changes nothing", OLD_RUNTIME_DLL, false, true, "/setup", 0, false,
         RuntimeOutdatedText, failed, true, true},
        {"missing, the installer cannot be fetched", nullptr, false, true, "/gone", 0, false, RuntimeMissingText,
         fetchFailed, true, false},
        // The runtime as the installer registers it.
        {"missing, the installer registers the runtime", nullptr, true, true, "/setup", 0, true, RuntimeMissingText, "",
         false, true},
        {"registered but outdated, the installer registers the new one", OLD_RUNTIME_DLL, true, true, "/setup", 0, true,
         RuntimeOutdatedText, "", false, true},
        {"missing, the installer ends with 1", nullptr, true, true, "/setup", 1, false, RuntimeMissingText, failed, true,
         true},
        {"missing, a 404 for the installer", nullptr, true, true, "/gone", 0, false, RuntimeMissingText, fetchFailed,
         true, false},
        {"missing, Cancel", nullptr, true, false, "/setup", 0, false, RuntimeMissingText,
         std::string(RuntimeDeclinedText), false, false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        Registration registration;
        WebView2LoaderOptions options;
        std::string installed;  // where the installer puts the current runtime
        if (road.registered) {
            if (road.runtime != nullptr) registration.Add(dir, "93.0.961.52", road.runtime);
            installed = runtimeFolder(dir, "registered/120.0.2210.91", NEW_RUNTIME_DLL);
        } else if (road.runtime != nullptr) {
            options.browserFolder = runtimeFolder(dir, "runtime", road.runtime);
        }
        auto loader = WebView2Loader::Load(loaderImage(), dir.Path(), options);
        ASSERT_TRUE(loader) << loader.error().Message();

        const std::string record = dir.Sub("installer-command-line");
        setVariable(L"LAUNCHER_TEST_INSTALLER_RECORD", record);
        setVariable(L"LAUNCHER_TEST_INSTALLER_EXIT", std::to_string(road.installerExit));
        const bool copies = road.installs && !road.registered;
        setVariable(L"LAUNCHER_TEST_INSTALLER_FROM", copies ? std::string(NEW_RUNTIME_DLL) : "");
        setVariable(L"LAUNCHER_TEST_INSTALLER_TO", copies ? options.browserFolder + RuntimeLibrary : "");
        setVariable(L"LAUNCHER_TEST_INSTALLER_REGISTER",
                    road.installs && road.registered ? std::filesystem::path(backslashed(installed)).string() : "");

        RecordingContext ctx;
        RuntimeSetup setup = WindowsRuntimeSetup(**loader, ctx, server.Url() + road.route, TestCa::Shared().CaFile());
        EXPECT_FALSE(setup.tempDir.empty());
        setup.tempDir = dir.Sub("temp");
        std::filesystem::create_directories(setup.tempDir);
        std::string prompt, alert;
        setup.confirm = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, RuntimePromptTitle);
            prompt = text;
            return road.ok;
        };
        setup.alert = [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, RuntimeErrorTitle);
            alert = text;
        };
        const size_t fetchesBefore = server.RequestsFor(road.route).size();

        auto result = EnsureWebView2Runtime(setup);
        EXPECT_EQ(prompt, road.prompt);
        if (road.errorStart.empty()) {
            EXPECT_TRUE(result) << result.error().Message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().Message().starts_with(road.errorStart)) << result.error().Message();
        }
        EXPECT_EQ(alert, road.alerted ? result.error().Message() : "");
        const std::string installer = setup.tempDir + "/MicrosoftEdgeWebview2Setup.exe";
        EXPECT_EQ(server.RequestsFor(road.route).size(), fetchesBefore + (road.ok ? 1 : 0));
        EXPECT_EQ(std::filesystem::exists(installer), road.ran);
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
                                L"LAUNCHER_TEST_INSTALLER_FROM", L"LAUNCHER_TEST_INSTALLER_TO",
                                L"LAUNCHER_TEST_INSTALLER_REGISTER"}) {
        SetEnvironmentVariableW(name, nullptr);
    }
}

}  // namespace
}  // namespace launcher::shell
