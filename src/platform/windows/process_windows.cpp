// The Windows side of the process questions. A running executable cannot be deleted on
// Windows: that refusal is the updater's signal that the old launcher is still there. The
// process list (each process's image path) answers the questions that name processes.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cwctype>
#include <vector>

#include "core/path.h"
#include "platform/backend.h"
#include "platform/process.h"
#include "platform/windows/text_windows.h"

namespace launcher::platform {

namespace {

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The full path with forward slashes, in lower case: Windows compares names that way.
std::string comparable(const std::string& path) {
    const std::wstring wide = win::WidePath(path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return lowered(path::Clean(path));
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(got);
    return lowered(path::Clean(win::SlashedPath(full)));
}

struct Running {
    DWORD pid;
    std::string image;  // comparable form
};

// Every other process whose image path can be read.
std::vector<Running> processes() {
    std::vector<Running> out;
    win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process.valid()) continue;
        wchar_t buffer[32768];
        DWORD size = static_cast<DWORD>(std::size(buffer));
        if (!QueryFullProcessImageNameW(process.get(), 0, buffer, &size)) continue;
        out.push_back({entry.th32ProcessID, comparable(win::SlashedPath(std::wstring_view(buffer, size)))});
    }
    return out;
}

}  // namespace

namespace backend {

std::uint64_t CurrentProcessId() { return GetCurrentProcessId(); }

void FindHolders(const std::string& executable, std::set<int>& holders) {
    const std::string wanted = comparable(executable);
    for (const Running& p : processes()) {
        if (p.image == wanted) holders.insert(static_cast<int>(p.pid));
    }
}

bool Alive(int pid) {
    win::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return false;
    return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Whether Windows refuses to delete the file because a process runs it. The file is marked
// for deletion and unmarked at once through one handle, so nothing is removed; a refusal of
// the mark is the answer.
bool ExecutableHeldOtherwise(const std::string& executable) {
    win::Handle file(CreateFileW(win::WidePath(executable).c_str(), DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED;
    FILE_DISPOSITION_INFO mark{TRUE};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &mark, sizeof mark)) {
        return GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION;
    }
    FILE_DISPOSITION_INFO unmark{FALSE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &unmark, sizeof unmark);
    return false;
}

bool Kill(int pid) {
    win::Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid() || !TerminateProcess(process.get(), 1)) return false;
    // Its image stays mapped until it has ended; the caller replaces the file next.
    WaitForSingleObject(process.get(), 5000);
    return true;
}

void KillSelf() { TerminateProcess(GetCurrentProcess(), 9); }

}  // namespace backend

namespace {

// The current folder of another process, in comparable form, or empty when it cannot be read.
// Windows keeps it in the process's parameter block (RTL_USER_PROCESS_PARAMETERS, reached
// from its PEB), which only the process's own memory holds: the offsets are those of 64-bit
// processes, the only kind the launcher starts.
std::string currentFolderOf(DWORD pid) {
    using QueryInformation = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<QueryInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return {};
    win::Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process.valid()) return {};
    struct BasicInformation {
        LONG exitStatus;
        void* peb;
        ULONG_PTR affinity;
        LONG basePriority;
        ULONG_PTR processId;
        ULONG_PTR parentId;
    } basic{};
    constexpr ULONG kProcessBasicInformation = 0;
    if (query(process.get(), kProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 || basic.peb == nullptr) {
        return {};
    }
    auto read = [&](const void* at, void* into, size_t size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process.get(), at, into, size, &got) && got == size;
    };
    constexpr size_t kParametersInPeb = 0x20;
    constexpr size_t kCurrentFolderInParameters = 0x38;  // a UNICODE_STRING, then its handle
    void* parameters = nullptr;
    if (!read(static_cast<const char*>(basic.peb) + kParametersInPeb, &parameters, sizeof parameters) ||
        parameters == nullptr) {
        return {};
    }
    struct {
        USHORT length;  // in bytes
        USHORT maximumLength;
        void* buffer;
    } name{};
    if (!read(static_cast<const char*>(parameters) + kCurrentFolderInParameters, &name, sizeof name) ||
        name.buffer == nullptr || name.length == 0) {
        return {};
    }
    std::wstring folder(name.length / sizeof(wchar_t), L'\0');
    if (!read(name.buffer, folder.data(), name.length)) return {};
    return comparable(win::SlashedPath(folder));
}

}  // namespace

void LowerThisThreadPriority() { (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

bool FolderInUse(const std::string& folder) {
    const std::string base = comparable(folder);
    for (const Running& p : processes()) {
        if (p.image == base || path::IsWithin(base, p.image)) return true;
        // Working in the folder holds it as much as running from it.
        const std::string current = currentFolderOf(p.pid);
        if (!current.empty() && (current == base || path::IsWithin(base, current))) return true;
    }
    return false;
}

namespace win {

Result<void> RefuseFolderOfRunningProgram(std::string_view op, const std::string& folder, std::string_view path) {
    const DWORD attributes = GetFileAttributesW(WidePath(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return {};
    }
    const std::string base = comparable(folder);
    for (const Running& p : processes()) {
        if (path::IsWithin(base, p.image)) return Fail(WindowsError(op, path, ERROR_SHARING_VIOLATION));
    }
    return {};
}

}  // namespace win

bool TakeEnvironmentFlag(const char* name) {
    const std::wstring wide = win::Wide(name);
    const bool set = GetEnvironmentVariableW(wide.c_str(), nullptr, 0) != 0 || std::getenv(name) != nullptr;
    SetEnvironmentVariableW(wide.c_str(), nullptr);
    _putenv_s(name, "");
    return set;
}

std::vector<std::string> ProgramArguments(int, char**) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(win::Narrow(wide[i]));
    LocalFree(wide);
    return args;
}

std::optional<std::string> EnvironmentVariable(const char* name) {
    const std::wstring wide = win::Wide(name);
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    if (n >= size) return std::string();  // it grew between the two reads
    value.resize(n);
    return win::Narrow(value);
}

}  // namespace launcher::platform
