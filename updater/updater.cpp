#include "updater.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/process.h"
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
    Log(platform::File file, bool detail) : m_file(std::move(file)), m_detail(detail) {}

    void Detail(const std::string& message) {
        if (m_detail) write(message);
    }
    // Writes the line and ends the program with status 1.
    [[noreturn]] void Fatal(const std::string& message) {
        write(message);
        (void)m_file.Close();
        std::fflush(nullptr);
        std::_Exit(1);
    }

private:
    void write(const std::string& message) {
        std::string line = timestamp() + message;
        if (line.back() != '\n') line += '\n';
        // A line that cannot be written is lost; the update goes on regardless.
        (void)m_file.WriteAll(line);
    }

    platform::File m_file;
    bool m_detail;
};

enum class Presence { Exists, Missing, Failed };

Presence query(const std::string& file, Error& failure) {
    auto info = platform::Stat(file);
    if (info) return Presence::Exists;
    if (IsNotExist(info.error())) return Presence::Missing;
    failure = std::move(info.error());
    return Presence::Failed;
}

// On Windows a running executable cannot be deleted, and that is how the updater waits for
// the old launcher to end. Linux would let the file go while the old launcher still holds
// its ports, so a removal counts as failed while any process runs the target.
Result<void> removeTarget(platform::ExecutableUsers& users, const std::string& target) {
    if (users.AnyRunning()) return Fail(SystemError("remove", target, ETXTBSY));
    return platform::RemoveFile(target);
}

std::string absolute(const std::string& p, Error& failure) {
    if (!p.empty() && p.front() == '/') return path::Clean(p);
    auto cwd = platform::WorkingFolder();
    if (!cwd) {
        failure = std::move(cwd.error());
        return {};
    }
    return path::Join({*cwd, p});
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

    auto logFile = platform::File::Open("updater.log", platform::OpenMode::Append(0644).WithRead());
    if (!logFile) {
        std::fputs((timestamp() + "error opening file: " + logFile.error().Message() + "\n").c_str(), stderr);
        return 1;
    }
    Log log(std::move(*logFile), detail);
    log.Detail("removing " + Quote(slashed(target)));

    Error failure;
    const Presence targetPresence = query(target, failure);
    if (targetPresence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());

    // The new file is looked for before the old launcher goes, so that a missing download
    // never leaves the user without a working launcher.
    const Presence newPresence = query(newFile, failure);
    if (newPresence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());
    if (newPresence == Presence::Missing) {
        // Only its presence tells the launcher that the download was missing.
        (void)platform::File::Open("notexist.log", platform::OpenMode::CreateTruncate(0666).WithRead());
        log.Detail("file " + Quote(slashed(newFile)) + " does not exist");
    }

    if (newPresence == Presence::Exists && targetPresence == Presence::Exists) {
        platform::ExecutableUsers users(target);
        bool removed = false;
        Error last;
        for (int attempt = 1; attempt <= options.attempts; ++attempt) {
            log.Detail(fmt::format("attempt {}", attempt));
            auto done = removeTarget(users, target);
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
        if (auto renamed = platform::Rename(newFile, target); !renamed) {
            log.Fatal(fmt::format("failed to rename file {} to {}: {}", slashed(newFile), slashed(target),
                                  renamed.error().Message()));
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
