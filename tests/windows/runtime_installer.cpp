// A stand-in for Microsoft's bootstrap installer of the WebView2 runtime, served by the tests'
// loopback server and run by the launcher's runtime check. It writes its command line to the
// file LAUNCHER_TEST_INSTALLER_RECORD names (UTF-8), "installs" by copying the web-view library that
// LAUNCHER_TEST_INSTALLER_FROM names over LAUNCHER_TEST_INSTALLER_TO (when both are set), and
// registers the runtime folder that LAUNCHER_TEST_INSTALLER_REGISTER names for the current user
// as the installer does (the runtime's "EBWebView" value, which the runtime's loader reads), and
// ends with the code LAUNCHER_TEST_INSTALLER_EXIT gives (0 without it).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    if (const wchar_t* record = _wgetenv(L"LAUNCHER_TEST_INSTALLER_RECORD")) {
        const wchar_t* line = GetCommandLineW();
        std::string text(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
        if (FILE* out = _wfopen(record, L"wb")) {
            std::fputs(text.c_str(), out);
            std::fclose(out);
        }
    }
    const wchar_t* from = _wgetenv(L"LAUNCHER_TEST_INSTALLER_FROM");
    const wchar_t* to = _wgetenv(L"LAUNCHER_TEST_INSTALLER_TO");
    if (from != nullptr && to != nullptr && !CopyFileW(from, to, FALSE)) return 70;
    if (const wchar_t* folder = _wgetenv(L"LAUNCHER_TEST_INSTALLER_REGISTER")) {
        const DWORD bytes = static_cast<DWORD>((wcslen(folder) + 1) * sizeof(wchar_t));
        if (RegSetKeyValueW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                            L"EBWebView", REG_SZ, folder, bytes) != ERROR_SUCCESS) {
            return 71;
        }
    }
    const char* code = std::getenv("LAUNCHER_TEST_INSTALLER_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
