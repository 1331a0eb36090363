// launcher.exe itself, started under Wine on a machine without the WebView2 runtime: it writes
// the loader it carries beside itself, finds no runtime, and asks the player in the "Missing
// Requirements" box before any window; the player's Cancel ends the run with the logged
// "Error running application: WebView2 runtime not installed" and exit code 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::TempDir;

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

std::wstring wide(const std::string& text) { return std::filesystem::path(text).wstring(); }

TEST(LauncherExeTest, WithoutTheRuntimeThePlayerIsAskedAndCancelEndsTheRun) {
    TempDir dir;
    const std::string exe = dir.Sub("launcher.exe");
    std::filesystem::copy_file(LAUNCHER_EXE, exe);

    std::wstring commandLine = L"\"" + wide(exe) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(wide(exe).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               wide(dir.Path()).c_str(), &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);

    // The box is the first thing the player sees; Wine may take a while to start the program.
    HWND box = nullptr;
    for (int i = 0; i < 1200 && box == nullptr; ++i) {
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
        box = findWindow(process.dwProcessId, L"Missing Requirements");
        if (box == nullptr) Sleep(50);
    }
    if (box == nullptr) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        FAIL() << "no \"Missing Requirements\" box appeared; the log says:\n"
               << TempDir::Read(dir.Sub("launcher.log"));
    }

    const auto texts = childTexts(box, L"Static");
    bool said = false;
    for (const auto& text : texts) {
        said = said || text == L"The WebView2 runtime is required. Press Ok to download and install. Note: The "
                               L"installer will download silently so please wait.";
    }
    EXPECT_TRUE(said) << "the box says something else";
    // Ok and Cancel, and no window of the launcher's own yet.
    EXPECT_EQ(childTexts(box, L"Button").size(), 2u);
    EXPECT_EQ(findWindow(process.dwProcessId, L"Launcher"), nullptr);

    // The loader the launcher carries is beside it, byte for byte.
    EXPECT_EQ(TempDir::Read(dir.Sub("WebView2Loader.dll")), TempDir::Read(LOADER_DLL));

    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u);

    const std::string log = TempDir::Read(dir.Sub("launcher.log"));
    EXPECT_NE(log.find("No other instance found, starting the main instance: "), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR | Error running application: WebView2 runtime not installed\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace launcher
