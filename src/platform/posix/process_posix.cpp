// The Linux side of the process questions, answered from /proc.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <string_view>

#include "core/path.h"
#include "platform/backend.h"
#include "platform/process.h"

namespace launcher::platform {

namespace {

// The state letter of one task from its stat file, or 0 when it is gone.
char taskState(const std::string& statFile) {
    std::FILE* f = std::fopen(statFile.c_str(), "r");
    if (f == nullptr) return 0;
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    // "pid (comm) S ...": the state follows the last closing parenthesis.
    const std::string_view stat(buffer, n);
    const size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos || paren + 2 >= stat.size()) return 0;
    return stat[paren + 2];
}

}  // namespace

namespace backend {

// True while any thread of the process lives; a zombie or dead thread does not count.
bool Alive(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool any = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const char state = taskState(tasks + "/" + entry->d_name + "/stat");
        if (state != 0 && state != 'Z' && state != 'X') {
            any = true;
            break;
        }
    }
    ::closedir(dir);
    return any;
}

std::uint64_t CurrentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

void FindHolders(const std::string& executable, std::set<int>& holders) {
    struct stat want {};
    if (::stat(executable.c_str(), &want) != 0) return;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
        struct stat exe {};
        if (::stat(("/proc/" + name + "/exe").c_str(), &exe) == 0 && exe.st_dev == want.st_dev &&
            exe.st_ino == want.st_ino) {
            holders.insert(std::stoi(name));
        }
    }
    ::closedir(proc);
}

// Linux lets a running executable go; only the process list tells.
bool ExecutableHeldOtherwise(const std::string&) { return false; }

bool Kill(int pid) { return ::kill(pid, SIGKILL) == 0; }

void KillSelf() { ::kill(::getpid(), SIGKILL); }

}  // namespace backend

namespace {

// Where the link under /proc/<pid>/ points, or nothing when it cannot be read.
std::string readLink(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

void LowerThisThreadPriority() {
#if defined(__linux__)
    // On Linux a thread has a scheduling policy of its own. The idle policy runs it only on a
    // core that nothing else wants, and any other thread that wakes takes the core at once: a
    // lower nice value still left it a share, and the download it follows waited for it.
    sched_param param{};
    param.sched_priority = 0;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
#endif
}

bool FolderInUse(const std::string& folder) {
    const std::string base = path::Clean(folder);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    const std::string self = std::to_string(::getpid());
    bool used = false;
    while (!used) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
        for (const char* link : {"/exe", "/cwd"}) {
            std::string target = readLink("/proc/" + name + link);
            // The kernel marks a link to a removed or moved-away file this way.
            constexpr std::string_view deleted = " (deleted)";
            if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
            if (target.empty() || (target != base && !path::IsWithin(base, target))) continue;
            // A process that has ended but not been reaped has no links and uses nothing.
            used = backend::Alive(std::stoi(name));
            break;
        }
    }
    ::closedir(proc);
    return used;
}

bool TakeEnvironmentFlag(const char* name) {
    const bool set = std::getenv(name) != nullptr;
    ::unsetenv(name);
    return set;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    if (argc <= 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace launcher::platform
