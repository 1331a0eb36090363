// A program that tells how it was started: where its standard streams lead, whether it runs in
// a session of its own (Linux), what start-up information it got (Windows), its
// working folder and arguments. It writes "name=value" lines into the file that the variable
// LAUNCHER_START_PROBE_RECORD names (first beside it, then renamed into place, so that a reader
// sees the whole record or none), then ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// "none" (no handle), "console", "null" (the null device: a character device that is no
// console) or "other" (a pipe, a file).
const char* stream(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) return "console";
    return GetFileType(handle) == FILE_TYPE_CHAR ? "null" : "other";
}

std::string record() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    std::string out;
    out += "showwindow=" + std::string((startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? "yes" : "no") + "\n";
    out += "show=" + std::to_string(startup.wShowWindow) + "\n";
    out += "stdhandles=" + std::string((startup.dwFlags & STARTF_USESTDHANDLES) != 0 ? "yes" : "no") + "\n";
    out += std::string("stdin=") + stream(STD_INPUT_HANDLE) + "\n";
    out += std::string("stdout=") + stream(STD_OUTPUT_HANDLE) + "\n";
    out += std::string("stderr=") + stream(STD_ERROR_HANDLE) + "\n";
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, folder);
    std::string cwd = narrow(std::wstring(folder, n <= MAX_PATH ? n : 0));
    for (char& c : cwd) {
        if (c == '\\') c = '/';
    }
    out += "cwd=" + cwd + "\n";
    return out;
}
#else
// "closed", "null" (/dev/null) or "other".
std::string stream(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return "closed";
    return std::string(target, static_cast<size_t>(n)) == "/dev/null" ? "null" : "other";
}

std::string record() {
    std::string out;
    out += "stdin=" + stream(0) + "\n";
    out += "stdout=" + stream(1) + "\n";
    out += "stderr=" + stream(2) + "\n";
    out += "session=" + std::string(::getsid(0) == ::getpid() ? "own" : "shared") + "\n";
    char folder[4096];
    out += "cwd=" + std::string(::getcwd(folder, sizeof folder) != nullptr ? folder : "") + "\n";
    return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("LAUNCHER_START_PROBE_RECORD");
    if (path == nullptr || *path == '\0') return 2;
    std::string out = record();
    out += "args=" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) out += "arg" + std::to_string(i) + "=" + argv[i] + "\n";

    const std::string part = std::string(path) + ".part";
    std::FILE* file = std::fopen(part.c_str(), "wb");
    if (file == nullptr) return 1;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    if (std::fclose(file) != 0 || !written) return 1;
    return std::rename(part.c_str(), path) == 0 ? 0 : 1;
}
