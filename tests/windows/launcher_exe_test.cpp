// launcher.exe itself, started under Wine on a machine without the WebView2 runtime, through the
// real boxes of its runtime check, one road a row: it finds no runtime and asks the player in the
// "Missing Requirements" box before any window. Cancel ends the run with the logged "Error
// running application: WebView2 runtime not installed". Ok fetches the installer from the
// address this build's launcher.exe is made for (LAUNCHER_WEBVIEW2_INSTALLER_URL, a loopback
// HTTPS server on the Linux side, windows_test_server, with the catalogue beside it) into the
// temporary folder as "MicrosoftEdgeWebview2Setup.exe", runs it and waits: an installer that
// puts the runtime in place lets the window open; one that ends with 1, or an address that
// answers 404, brings the "Error" box, and its button ends the run with the error logged. Every
// road ends with exit code 0.
//
// The runtime of the Ok roads is the stand-in (standin_webview2.cpp, taken in place of the
// loader the launcher carries through the automation build's way in), made to stand for a
// runtime that is missing until the stand-in installer (runtime_installer.cpp) copies the file
// that is the runtime into place; the Cancel road has the loader the launcher carries, which
// finds no runtime under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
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

constexpr const char* MissingText =
    "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
constexpr const char* FailedText = "The runtime failed to install correctly. Please try again.";
constexpr const char* RuntimeVersion = "120.0.2210.91";

std::wstring wide(const std::string& text) { return std::filesystem::path(text).wstring(); }
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

struct Found {
    DWORD process = 0;
    std::wstring title;
    HWND window = nullptr;
};

// A shown top-level window of the process with the title.
HWND findWindow(DWORD process, const std::wstring& title) {
    Found found{process, title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* f = reinterpret_cast<Found*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t text[256] = {};
            GetWindowTextW(window, text, 256);
            if (owner == f->process && IsWindowVisible(window) && f->title == text) {
                f->window = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.window;
}

// The window once it is shown, waiting for an outside program (Wine may take a while to start
// it, an installer to be fetched and run); nullptr when the process ended first or never showed it.
HWND awaitWindow(HANDLE process, DWORD id, const std::wstring& title) {
    for (int i = 0; i < 2400; ++i) {
        if (HWND window = findWindow(id, title)) return window;
        if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return nullptr;
    }
    return nullptr;
}

// The texts of the box's child windows of one class ("Static" for its message, "Button").
std::vector<std::wstring> childTexts(HWND box, const std::wstring& className) {
    struct Collect {
        std::wstring className;
        std::vector<std::wstring> texts;
    } collect{className, {}};
    EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
            auto* c = reinterpret_cast<Collect*>(data);
            wchar_t name[64] = {};
            GetClassNameW(child, name, 64);
            if (_wcsicmp(name, c->className.c_str()) != 0) return TRUE;
            wchar_t text[1024] = {};
            GetWindowTextW(child, text, 1024);
            if (text[0] != L'\0') c->texts.emplace_back(text);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&collect));
    return collect.texts;
}

// The box's message: its one static text with words in it (the icon's has none).
std::string boxMessage(HWND box) {
    const auto texts = childTexts(box, L"Static");
    return texts.size() == 1 ? narrow(texts[0]) : "(" + std::to_string(texts.size()) + " texts)";
}

// Environment variables that the started launcher (and the installer it runs) inherit, set for
// as long as the object lives; then each is as it was.
class Variables {
public:
    ~Variables() {
        for (auto it = m_before.rbegin(); it != m_before.rend(); ++it) {
            SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
        }
    }
    void Set(const std::wstring& name, const std::wstring& value) {
        std::optional<std::wstring> before;
        if (const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0); size > 0) {
            before.emplace(size, L'\0');
            before->resize(GetEnvironmentVariableW(name.c_str(), before->data(), size));
        }
        m_before.emplace_back(name, std::move(before));
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    void Set(const std::wstring& name, const std::string& value) { Set(name, wide(value)); }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> m_before;
};

// One road through the runtime check.
struct Road {
    std::string name;
    bool ok = false;             // the player's answer to "Missing Requirements"
    bool served = false;         // the installer is served at its address; else that answers 404
    int installerExit = 0;
    bool installs = false;       // the installer puts the runtime in place
    // Expected:
    std::string errorStart = {};      // the "Error" box's message starts so; empty: no such box
    std::string errorHas = {};        // ... and has this in it
    std::string logged = {};          // how "Error running application: " goes on; empty: the window opened
};

class LauncherExeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(LoopbackPort(), 0) << "this launcher.exe is not built for a loopback catalogue: "
                                     << config::ApiBaseUrl;
        ASSERT_TRUE(std::string(config::WebView2InstallerUrl).starts_with(LoopbackOrigin() + "/"))
            << "this launcher.exe does not fetch the runtime's installer from its loopback origin: "
            << config::WebView2InstallerUrl;
        ASSERT_STRNE(config::CaFile, "") << "this launcher.exe is built without a trust anchor of its own";
        WriteTrustAnchor();

        // A catalogue with no applications: a window that opens asks for them and closes.
        const std::string launcherPath = std::string("/v2/launchers/public/") + config::LauncherId;
        server.Set(launcherPath, Reply::Json(json{{"data",
                                                   {{"id", config::LauncherId},
                                                    {"createdAt", "2024-01-02T03:04:05Z"},
                                                    {"name", "Stand-in Launcher"},
                                                    {"description", ""}}}}
                                                 .dump()));
        server.Set(launcherPath + "/apps", Reply::Json(json{{"data", json::array()}}.dump()));
    }

    TestServer server{TestServer::Options{.tls = true, .ca = nullptr, .workers = 8, .port = LoopbackPort()}};
};

TEST_F(LauncherExeTest, TheRuntimeCheckAsksThePlayerAndInstallsOrEndsTheRun) {
    const std::string installerPath = std::string(config::WebView2InstallerUrl).substr(LoopbackOrigin().size());
    const std::string installer = TempDir::Read(INSTALLER_EXE);
    Reply served;
    served.contentType = "application/octet-stream";
    served.body = installer;
    // Whole lines where the text is known to its end.
    const std::string declined = "WebView2 runtime not installed\n";
    const std::string failed = std::string(FailedText) + "\n";
    const std::string fetchFailed =
        std::string("failed to download the runtime's installer: failed to download file ") + config::WebView2InstallerUrl;
    const Road roads[] = {
        {.name = "Cancel", .logged = declined},
        {.name = "Ok, the installer puts the runtime in place", .ok = true, .served = true, .installs = true},
        {.name = "Ok, the installer ends with 1", .ok = true, .served = true, .installerExit = 1,
         .errorStart = FailedText, .errorHas = FailedText, .logged = failed},
        {.name = "Ok, the installer's address answers 404", .ok = true, .errorStart = fetchFailed,
         .errorHas = "bad status: 404", .logged = fetchFailed},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const std::string exe = dir.Sub("launcher.exe");
        std::filesystem::copy_file(LAUNCHER_EXE, exe);
        const std::string temp = dir.Sub("temp");
        std::filesystem::create_directory(temp);
        server.ClearRequests();
        if (road.served) {
            server.Set(installerPath, served);
        } else {
            server.Set(installerPath, Reply::Text("not found", 404));
        }

        // The Ok roads' runtime is the stand-in, missing until the installer copies the file
        // with its version into place.
        const bool standIn = road.ok;
        const std::string runtime = dir.Sub("runtime");
        const std::string record = dir.Sub("installer-command-line");
        const std::string transcript = dir.Sub("transcript.jsonl");
        std::ofstream(dir.Sub("runtime-installed"), std::ios::binary) << RuntimeVersion;
        PROCESS_INFORMATION process{};
        {
            Variables variables;
            const std::wstring backslashed = std::filesystem::path(wide(temp)).make_preferred().wstring();
            variables.Set(L"TMP", backslashed);
            variables.Set(L"TEMP", backslashed);
            if (standIn) {
                variables.Set(L"LAUNCHER_WEBVIEW2_LOADER_DLL", STANDIN_DLL);
                variables.Set(L"STANDIN_WEBVIEW2_RUNTIME", runtime);
                variables.Set(L"STANDIN_WEBVIEW2_TRANSCRIPT", transcript);
            }
            variables.Set(L"LAUNCHER_TEST_INSTALLER_RECORD", record);
            variables.Set(L"LAUNCHER_TEST_INSTALLER_EXIT", std::to_string(road.installerExit));
            if (road.installs) {
                variables.Set(L"LAUNCHER_TEST_INSTALLER_FROM", dir.Sub("runtime-installed"));
                variables.Set(L"LAUNCHER_TEST_INSTALLER_TO", runtime);
            }
            std::wstring commandLine = L"\"" + wide(exe) + L"\"";
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            ASSERT_TRUE(CreateProcessW(wide(exe).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                       wide(dir.Path()).c_str(), &startup, &process))
                << GetLastError();
        }
        CloseHandle(process.hThread);
        auto end = [&](const std::string& why) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            std::cerr << "---- transcript ----\n" << TempDir::Read(transcript) << "---- launcher.log ----\n"
                      << TempDir::Read(dir.Sub("launcher.log")) << "\n";
            ADD_FAILURE() << why;
        };

        // The box is the first thing the player sees.
        HWND box = awaitWindow(process.hProcess, process.dwProcessId, L"Missing Requirements");
        if (box == nullptr) {
            end("no \"Missing Requirements\" box appeared");
            continue;
        }
        EXPECT_EQ(boxMessage(box), MissingText);
        // Ok and Cancel, and no window of the launcher's own yet.
        EXPECT_EQ(childTexts(box, L"Button").size(), 2u);
        EXPECT_EQ(findWindow(process.dwProcessId, L"Launcher"), nullptr);
        // The loader the launcher carries is beside it, byte for byte.
        if (!standIn) {
            EXPECT_EQ(TempDir::Read(dir.Sub("WebView2Loader.dll")), TempDir::Read(LOADER_DLL));
        }
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(road.ok ? IDOK : IDCANCEL, BN_CLICKED), 0);

        if (!road.errorStart.empty()) {
            HWND error = awaitWindow(process.hProcess, process.dwProcessId, L"Error");
            if (error == nullptr) {
                end("no \"Error\" box appeared");
                continue;
            }
            const std::string message = boxMessage(error);
            EXPECT_TRUE(message.starts_with(road.errorStart)) << message;
            EXPECT_NE(message.find(road.errorHas), std::string::npos) << message;
            EXPECT_EQ(childTexts(error, L"Button").size(), 1u);
            PostMessageW(error, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }

        // A bound for a launcher that never ends; the road itself takes seconds.
        if (WaitForSingleObject(process.hProcess, 100000) != WAIT_OBJECT_0) {
            end("launcher.exe did not end");
            continue;
        }
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        EXPECT_EQ(code, 0u);

        const std::string log = TempDir::Read(dir.Sub("launcher.log"));
        EXPECT_NE(log.find("No other instance found, starting the main instance: "), std::string::npos) << log;
        if (road.logged.empty()) {
            EXPECT_EQ(log.find("Error running application: "), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("ERROR | Error running application: " + road.logged), std::string::npos) << log;
        }

        // Ok fetched the installer once, into the temporary folder under its name, and ran it
        // there with its arguments.
        const std::string saved = temp + "/MicrosoftEdgeWebview2Setup.exe";
        EXPECT_EQ(server.RequestsFor(installerPath).size(), road.ok ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(saved), road.served && road.ok);
        EXPECT_EQ(std::filesystem::exists(record), road.served && road.ok);
        if (road.served && road.ok) {
            EXPECT_EQ(TempDir::Read(saved), installer);
            EXPECT_TRUE(TempDir::Read(record).ends_with("MicrosoftEdgeWebview2Setup.exe\" /silent /install"))
                << TempDir::Read(record);
        }

        if (!standIn) continue;
        // The stand-in was asked for the runtime's version and had none; once installed, it
        // has the current one and the window opened on it: the page was served, the window
        // shown, and it closed when the page asked.
        const std::vector<json> lines = ReadTranscript(transcript);
        const auto versions = OfKind(lines, "version");
        ASSERT_FALSE(versions.empty());
        EXPECT_TRUE(versions.front()["version"].is_null()) << versions.front().dump();
        EXPECT_EQ(versions.back()["version"], road.installs ? json(RuntimeVersion) : json()) << versions.back().dump();
        EXPECT_EQ(OfKind(lines, "environment").size(), road.logged.empty() ? 1u : 0u);
        if (road.logged.empty()) {
            const auto resources = OfKind(lines, "resource");
            ASSERT_FALSE(resources.empty());
            EXPECT_EQ(resources[0]["uri"], "https://launcher.invalid/");
            EXPECT_EQ(resources[0]["status"], 200);
            EXPECT_EQ(resources[0]["contentType"], "text/html");
            const auto window = OfKind(lines, "window");
            ASSERT_EQ(window.size(), 1u);
            EXPECT_EQ(window[0]["title"], "Launcher");
            EXPECT_TRUE(window[0]["visible"].get<bool>());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back()["kind"], "controller-closed");
        }
    }
}

}  // namespace
}  // namespace launcher
