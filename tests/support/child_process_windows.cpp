// Test programs as Windows processes: CreateProcessW with an environment block of the test's
// own plus the given variables, and TerminateProcess.
#include <windows.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/child_process.h"

namespace launcher::testing {

namespace {

// Asks for the length first, then converts into a string of exactly that size. The text's length
// is passed explicitly, so no terminator is counted. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One argument as the C runtime splits a command line back: quoted, with the backslashes
// before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
        } else if (c == L'"') {
            // The run of backslashes is already in the output, so this adds as many again plus one
            // to escape the quote. An argument a\"b has one backslash before its quote: two more
            // are added, and the three are read back as one backslash and a literal quote.
            out.append(slashes + 1, L'\\');
            slashes = 0;
        } else {
            // Backslashes before an ordinary character stand for themselves, so the run is
            // forgotten.
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes, L'\\');
    return out + L"\"";
}

// m_id holds the process handle itself, stored as an integer, and not a process id.
HANDLE handleOf(long long id) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id)); }

// The exit code that platform::CrashPoint ends a process with on Windows.
constexpr DWORD kCrashPointExitCode = 9;

}  // namespace

// Loads the test's own variables first and the given ones over them, so a given value wins. When
// the process cannot start the constructor throws, and with no object made the destructor does not
// run.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
                           const std::vector<std::string>& environment) {
    // Names compare without case on Windows; the block is sorted as Windows keeps it.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of terminated strings that ends with an empty one.
        for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
            const std::wstring entry = e;
            // The search starts at the second character because Windows keeps entries whose names
            // begin with "=". For "=C:=C:\work" it finds the second "=", giving the name "=C:" and
            // the value "C:\work".
            const size_t eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const std::string& given : environment) {
        const std::wstring entry = wide(given);
        const size_t eq = entry.find(L'=');
        // The map's comparison ignores case, so a given "PATH" replaces the value stored under
        // "Path" and the first spelling of the name stays.
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::wstring block;
    for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
    // Each entry carries its own terminator; this extra one marks the end of the block.
    block += L'\0';

    // The program comes first because the child reads the first item of its command line as
    // argv[0].
    std::wstring commandLine = quoted(wide(program));
    for (const std::string& arg : args) commandLine += L" " + quoted(wide(arg));
    const std::wstring folder = wide(workingDir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, hence the mutable buffer. The flag says that
    // the block is wide text; without it the block would be read as ANSI.
    if (!CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(GetLastError()));
    }
    // Closing the thread handle does not stop the thread. The process handle stays open until the
    // destructor, since every wait and exit code is read through it.
    CloseHandle(info.hThread);
    m_id = static_cast<long long>(reinterpret_cast<intptr_t>(info.hProcess));
}

// Kill waits for the end, so no child outlives its object. The handle is closed last because Kill
// still uses it.
ChildProcess::~ChildProcess() {
    if (!m_ended) Kill();
    CloseHandle(handleOf(m_id));
}

// Polls for up to ten seconds. The check goes by the executable's path and not by this child's
// handle.
bool ChildProcess::WaitUntilRunning(const std::string& executable) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::ProcessRunsExecutable(executable)) return true;
        std::this_thread::yield();
    }
    return false;
}

bool ChildProcess::Running() {
    if (m_ended) return false;
    // A wait of zero only looks. Asking the handle, and not comparing the exit code with
    // STILL_ACTIVE (259), keeps a program that exits with 259 from passing as running.
    if (WaitForSingleObject(handleOf(m_id), 0) == WAIT_TIMEOUT) return true;
    DWORD code = 0;
    GetExitCodeProcess(handleOf(m_id), &code);
    m_status = static_cast<int>(code);
    m_ended = true;
    return false;
}

void ChildProcess::Kill() {
    if (m_ended) return;
    TerminateProcess(handleOf(m_id), 1);
    // TerminateProcess returns before the process has gone, so the exit code is read only after
    // this wait.
    WaitForSingleObject(handleOf(m_id), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handleOf(m_id), &code);
    m_status = static_cast<int>(code);
    m_ended = true;
}

// Waits without a time limit. Once the end is recorded, by this or by Running or Kill, later calls
// only compare the stored status.
bool ChildProcess::WaitEndedAtCrashPoint() {
    if (!m_ended) {
        WaitForSingleObject(handleOf(m_id), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(handleOf(m_id), &code);
        m_status = static_cast<int>(code);
        m_ended = true;
    }
    return static_cast<DWORD>(m_status) == kCrashPointExitCode;
}

int ChildProcess::WaitForExitCode() {
    // Called for its wait and the status it stores; its answer is not needed.
    WaitEndedAtCrashPoint();
    return m_status;
}

// Does not wait: the status describes the child only once Running, Kill or one of the waits has
// recorded its end.
std::string ChildProcess::Status() const { return "exit code " + std::to_string(m_status); }

std::string SleeperProgram() { return LAUNCHER_SLEEPER_EXE; }

std::string SaverProgram() { return LAUNCHER_SAVER_EXE; }

}  // namespace launcher::testing
