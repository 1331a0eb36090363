#include "updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/path.h"
#include "platform/system.h"

namespace launcher::updater {

namespace {

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Paths are written with forward slashes whatever separator they were given with.
std::string slashed(std::string p) {
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    return p;
}

class Log {
public:
    Log(int fd, bool detail) : m_fd(fd), m_detail(detail) {}
    ~Log() { ::close(m_fd); }

    void Detail(const std::string& message) {
        if (m_detail) write(message);
    }
    // Writes the line and ends the program with status 1.
    [[noreturn]] void Fatal(const std::string& message) {
        write(message);
        ::close(m_fd);
        std::fflush(nullptr);
        std::_Exit(1);
    }

private:
    void write(const std::string& message) {
        std::string line = timestamp() + message;
        if (line.back() != '\n') line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(m_fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }

    int m_fd;
    bool m_detail;
};

enum class Presence { Exists, Missing, Failed };

Presence query(const std::string& file, Error& failure) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return Presence::Exists;
    if (errno == ENOENT) return Presence::Missing;
    failure = SystemError("stat", file, errno);
    return Presence::Failed;
}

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

// True while any thread of the process lives. A process that is ending loses its executable
// link first and closes its files (its listening ports among them) only when its last thread
// has gone, which may be well after the main thread has become a zombie.
bool alive(pid_t pid) {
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

// On Windows a running executable cannot be deleted, and that is how the updater waits for
// the old launcher to end. Linux would let the file go while the old launcher still holds
// its ports, so a removal counts as failed while any process runs the target.
bool runningAnywhere(const std::string& target) {
    static std::set<pid_t> holders;
    struct stat want {};
    if (::stat(target.c_str(), &want) == 0) {
        if (DIR* proc = ::opendir("/proc")) {
            const std::string self = std::to_string(::getpid());
            while (dirent* entry = ::readdir(proc)) {
                const std::string name = entry->d_name;
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
                struct stat exe {};
                if (::stat(("/proc/" + name + "/exe").c_str(), &exe) == 0 && exe.st_dev == want.st_dev &&
                    exe.st_ino == want.st_ino) {
                    holders.insert(static_cast<pid_t>(std::stoi(name)));
                }
            }
            ::closedir(proc);
        }
    }
    for (auto it = holders.begin(); it != holders.end();) {
        if (alive(*it)) return true;
        it = holders.erase(it);
    }
    return false;
}

Result<void> removeTarget(const std::string& target) {
    if (runningAnywhere(target)) return Fail(SystemError("remove", target, ETXTBSY));
    if (::unlink(target.c_str()) != 0) return Fail(SystemError("remove", target, errno));
    return {};
}

std::string absolute(const std::string& p, Error& failure) {
    if (!p.empty() && p.front() == '/') return path::Clean(p);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        failure = SystemError("getwd", "", errno);
        return {};
    }
    return path::Join({cwd, p});
}

}  // namespace

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int Run(const std::vector<std::string>& args, const Options& options) {
    if (args.size() < 2) {
        std::fputs("usage: updater.exe NEW-FILE TARGET [true]\n", stderr);
        return ExitUsage;
    }
    const std::string& newFile = args[0];
    const std::string& target = args[1];
    const bool detail = args.size() > 2 && args[2] == "true";

    const int fd = ::open("updater.log", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fputs((timestamp() + "error opening file: " + SystemError("open", "updater.log", errno).Message() + "\n").c_str(),
                   stderr);
        return 1;
    }
    Log log(fd, detail);
    log.Detail("removing " + Quote(slashed(target)));

    Error failure;
    const Presence targetPresence = query(target, failure);
    if (targetPresence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());

    // The new file is looked for before the old launcher goes, so that a missing download
    // never leaves the user without a working launcher.
    const Presence newPresence = query(newFile, failure);
    if (newPresence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());
    if (newPresence == Presence::Missing) {
        const int marker = ::open("notexist.log", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (marker >= 0) ::close(marker);
        log.Detail("file " + Quote(slashed(newFile)) + " does not exist");
    }

    if (newPresence == Presence::Exists && targetPresence == Presence::Exists) {
        bool removed = false;
        Error last;
        for (int attempt = 1; attempt <= options.attempts; ++attempt) {
            log.Detail(fmt::format("attempt {}", attempt));
            auto done = removeTarget(target);
            if (done) {
                log.Detail("removed " + Quote(slashed(target)));
                removed = true;
                break;
            }
            last = done.error();
            log.Detail("failed to remove " + Quote(slashed(target)) + ": " + last.Message());
            std::this_thread::sleep_for(options.pause);
        }
        if (!removed) log.Fatal(fmt::format("failed to remove file {}: {}\n", slashed(target), last.Message()));
    }

    if (newPresence == Presence::Exists) {
        log.Detail("renaming " + Quote(slashed(newFile)) + " to " + Quote(slashed(target)));
        if (::rename(newFile.c_str(), target.c_str()) != 0) {
            log.Fatal(fmt::format("failed to rename file {} to {}: {}", slashed(newFile), slashed(target),
                                  SystemError("rename", newFile + " " + target, errno).Message()));
        }
    }

    const std::string absTarget = absolute(target, failure);
    if (absTarget.empty()) {
        log.Fatal(fmt::format("failed to get absolute path of {}: {}", slashed(target), failure.Message()));
    }
    log.Detail("starting " + Quote(slashed(absTarget)));
    auto started = platform::RealSystem().StartProcess(absTarget, {}, platform::StartOptions{});
    if (!started) {
        log.Fatal(fmt::format("failed to start process {}: {}", slashed(absTarget), started.error().Message()));
    }
    return newPresence == Presence::Exists ? 0 : ExitNewFileMissing;
}

}  // namespace launcher::updater
