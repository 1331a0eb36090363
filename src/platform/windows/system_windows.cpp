// The Windows side of the operating-system interface: the executable's path from
// GetModuleFileNameW, programs started with CreateProcessW, URLs handed to the system's URL
// handler (rundll32 url.dll,FileProtocolHandler).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/system.h"
#include "platform/windows/text_windows.h"

namespace launcher::platform {

namespace {

// One argument quoted the way CommandLineToArgvW and the C runtime read it back: backslashes
// double only before a quote, and quotes are escaped.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring upper(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(c));
    return out;
}

// The launcher's environment with the caller's entries in front, as one block. A name that the
// caller sets is not inherited as well (names compare without regard to case, as Windows does).
std::wstring environmentBlock(const std::vector<std::string>& extra) {
    std::wstring block;
    std::vector<std::wstring> names;
    for (const std::string& entry : extra) {
        const std::wstring wide = win::Wide(entry);
        names.push_back(upper(wide.substr(0, wide.find(L'='))));
        block += wide;
        block += L'\0';
    }
    if (wchar_t* inherited = GetEnvironmentStringsW(); inherited != nullptr) {
        for (const wchar_t* p = inherited; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring_view entry(p);
            // Entries such as "=C:=C:\\" name drives' working folders; they have no name part.
            const size_t equals = entry.find(L'=', 1);
            const std::wstring name = upper(entry.substr(0, equals));
            bool replaced = false;
            for (const std::wstring& n : names) replaced = replaced || n == name;
            if (replaced) continue;
            block += entry;
            block += L'\0';
        }
        FreeEnvironmentStringsW(inherited);
    }
    block += L'\0';
    return block;
}

// The folder that holds the system's programs, for the URL handler.
std::string systemFolder() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "C:/Windows/System32";
    return win::SlashedPath(std::wstring_view(buffer, n));
}

}  // namespace

namespace backend {

Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args,
                           const StartOptions& options) {
    const std::wstring application = win::WidePath(program);
    std::wstring commandLine = quoteArgument(application);
    for (const std::string& arg : args) commandLine += L" " + quoteArgument(win::Wide(arg));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (options.hidden) {
        // The updater runs without a window or a console.
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    // The null device as the standard streams: one handle that the child inherits, and
    // nothing else of the launcher's (the attribute list names the one handle to pass on).
    win::Handle null;
    std::vector<char> attributes;
    if (options.nullStreams) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        null = win::Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
        if (!null.valid()) return Fail(win::LastError("open", "NUL"));
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        HANDLE passed = null.get();
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return Fail(win::LastError("fork/exec", program));
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &passed, sizeof passed, nullptr,
                                       nullptr)) {
            Error error = win::LastError("fork/exec", program);
            DeleteProcThreadAttributeList(list);
            return Fail(std::move(error));
        }
        startup.lpAttributeList = list;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null.get();
        startup.StartupInfo.hStdOutput = null.get();
        startup.StartupInfo.hStdError = null.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::wstring environment = environmentBlock(options.environment);
    const std::wstring workingDir = win::WidePath(options.workingDir);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, options.nullStreams,
                                        flags, environment.data(),
                                        options.workingDir.empty() ? nullptr : workingDir.c_str(),
                                        &startup.StartupInfo, &process);
    Error failure = started ? Error() : win::LastError("fork/exec", program);
    if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started) return Fail(std::move(failure));
    // The program runs on by itself; nothing here waits for it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

Command UrlHandler(const std::string& url) {
    return Command{systemFolder() + "/rundll32.exe", {"url.dll,FileProtocolHandler", url}};
}

}  // namespace backend

Result<std::string> ExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return Fail(win::LastError("GetModuleFileName", ""));
        if (n < buffer.size()) {
            buffer.resize(n);
            return win::SlashedPath(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool IsAbsolutePath(std::string_view path) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2])) {
        return true;
    }
    return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

std::string PathFromSystem(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

}  // namespace launcher::platform
