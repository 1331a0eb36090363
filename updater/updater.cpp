#include "updater.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "core/semver.h"
#include "handover/record.h"
#include "marker/marker.h"
#include "net/file_hash.h"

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

enum class Presence { Exists, Missing, Failed };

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

namespace {

// The updater's log: "updater.log" in its own folder, or the standard error stream when that
// file cannot be opened (the update goes on either way).
class Log {
public:
    Log(std::optional<platform::File> file, bool detail) : m_file(std::move(file)), m_detail(detail) {}
    void Detail(const std::string& message) {
        if (m_detail) write(message);
    }
    void Line(const std::string& message) { write(message); }
    // Writes the line and ends the program with status 1.
    [[noreturn]] void Fatal(const std::string& message) {
        write(message);
        if (m_file) (void)m_file->Close();
        std::fflush(nullptr);
        std::_Exit(1);
    }

private:
    void write(const std::string& message) {
        std::string line = timestamp() + message;
        if (line.back() != '\n') line += '\n';
        // A line that cannot be written is lost; the update goes on regardless.
        if (m_file) {
            (void)m_file->WriteAll(line);
        } else {
            (void)platform::WriteStandardError(line);
        }
    }
    std::optional<platform::File> m_file;
    bool m_detail;
};

Presence query(const std::string& file, Error& failure) {
    auto info = platform::Stat(file);
    if (info) return Presence::Exists;
    if (IsNotExist(info.error())) return Presence::Missing;
    failure = std::move(info.error());
    return Presence::Failed;
}

// The new file as the launcher downloaded and checked it: present, of the release's size, and
// matching its digest when the release carried one.
Result<void> checkNewFile(const std::string& newFile, const handover::Record& record) {
    auto info = platform::Stat(newFile);
    if (!info) return Fail(std::move(info.error()));
    if (record.size != 0 && info->size != record.size) {
        return Fail(Error(fmt::format("{} holds {} bytes, the release {}", newFile, info->size, record.size)));
    }
    if (!record.digest.empty()) {
        auto checked = net::VerifyFileHash(newFile, record.digest);
        if (!checked) return Fail(std::move(checked.error()));
    }
    return {};
}

// Whether the folder's launcher lock is free. The updater takes it only to look and lets it go
// at once, so that the launcher it starts can take it. A lock file that cannot be opened
// holds nobody back: no launcher could hold it either.
bool lockIsFree(const std::string& file, Log& log) {
    auto lock = platform::FileLock::TryAcquire(file);
    if (!lock) {
        log.Detail("failed to look at the launcher lock: " + lock.error().Message());
        return true;
    }
    return lock->has_value();
}

}  // namespace

int Run(const std::vector<std::string>& args, const Options& options) {
    if (args.size() < 2) {
        std::fputs("usage: updater.exe NEW-FILE TARGET [true]\n", stderr);
        return ExitUsage;
    }
    const std::string& newFile = args[0];
    const std::string& target = args[1];
    const bool detail = args.size() > 2 && args[2] == "true";

    // Everything the updater touches lies in its own folder, the launcher's.
    std::string folder;
    if (auto self = platform::ExecutablePath(); self) folder = path::Dir(*self);
    std::optional<platform::File> logFile;
    if (!folder.empty()) {
        auto opened = platform::File::Open(path::Join({folder, "updater.log"}), platform::OpenMode::Append(0644).WithRead());
        if (opened) {
            logFile = std::move(*opened);
        } else {
            (void)platform::WriteStandardError(timestamp() + "error opening file: " + opened.error().Message() + "\n");
        }
    }
    Log log(std::move(logFile), detail);
    for (const std::string& given : {newFile, target}) {
        if (folder.empty() || !platform::IsAbsolutePath(given) || !path::IsWithin(folder, path::Clean(given))) {
            log.Fatal("refusing " + Quote(slashed(given)) + ": not an absolute path inside " + Quote(folder));
        }
    }

    // The facts the launcher left for this hand-over; without a record the swap is made as
    // safely, but nobody confirms the new launcher.
    // A record is used only when its paths are the checked ones of the command line (the kept
    // path derived from the target): one that names anything else is not trusted, and nothing
    // it names is touched.
    std::optional<handover::Record> record;
    if (auto read = handover::Read(folder); !read) {
        log.Line("failed to read the hand-over record: " + read.error().Message());
    } else if (*read && (*read)->phase == handover::Phase::Staged) {
        auto trusted = handover::CheckPaths(**read, folder);
        if (trusted && ((*read)->target != target || (*read)->newFile != newFile)) {
            trusted = Fail(Error("the record is for " + Quote(slashed((*read)->newFile)) + " and " +
                                 Quote(slashed((*read)->target))));
        }
        if (trusted) {
            record = std::move(*read);
        } else {
            log.Line(slashed("refusing the hand-over record: " + trusted.error().Message()));
        }
    }
    auto writeRecord = [&](handover::Phase phase) {
        if (!record) return;
        record->phase = phase;
        if (auto written = handover::Write(folder, *record); !written) {
            log.Line("failed to write the hand-over record: " + written.error().Message());
        }
    };

    log.Detail("removing " + Quote(slashed(target)));
    Error failure;
    const Presence targetPresence = query(target, failure);
    if (targetPresence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());
    const Presence newPresence = query(newFile, failure);
    if (newPresence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());

    auto restartOld = [&](const std::string& why, int status) -> int {
        log.Line(why);
        if (record) {
            record->failedVersion = record->newVersion;
            record->reason = why;
            writeRecord(handover::Phase::RolledBack);
        }
        log.Detail("starting " + Quote(slashed(target)));
        auto started = platform::RealSystem().StartProcess(target, {}, platform::StartOptions{.workingDir = folder, .hidden = false, .environment = {}});
        if (!started) log.Fatal(fmt::format("failed to start process {}: {}", slashed(target), started.error().Message()));
        return status;
    };
    if (newPresence == Presence::Missing) {
        // Only its presence tells the launcher that the download was missing.
        (void)platform::File::Open(path::Join({folder, "notexist.log"}), platform::OpenMode::CreateTruncate(0666).WithRead());
        log.Detail("file " + Quote(slashed(newFile)) + " does not exist");
        if (targetPresence == Presence::Missing) log.Fatal("no launcher to start: " + Quote(slashed(target)));
        return restartOld("the new launcher " + Quote(slashed(newFile)) + " is missing; the old one stays", ExitNewFileMissing);
    }

    // Wait until no process runs the old executable and the folder's launcher lock is free: the
    // new one must not start while the old one still holds the launcher's ports or its lock.
    if (targetPresence == Presence::Exists) {
        platform::ExecutableUsers users(target);
        const std::string lockFile = path::Join({folder, platform::LauncherLockName});
        bool free = false;
        for (int attempt = 1; attempt <= options.attempts; ++attempt) {
            log.Detail(fmt::format("attempt {}", attempt));
            if (users.AnyRunning()) {
                log.Detail(Quote(slashed(target)) + " is still running");
            } else if (!lockIsFree(lockFile, log)) {
                log.Detail(Quote(slashed(lockFile)) + " is still held");
            } else {
                free = true;
                break;
            }
            std::this_thread::sleep_for(options.pause);
        }
        if (!free) log.Fatal(fmt::format("failed to remove file {}: the launcher is still running\n", slashed(target)));
    }
    platform::CrashPoint("updater-waited");

    // The download may have gone while the updater waited: look at it again.
    if (record) {
        if (auto checked = checkNewFile(newFile, *record); !checked) {
            return restartOld("the new launcher cannot be used: " + checked.error().Message(), ExitNewFileMissing);
        }
    } else if (query(newFile, failure) != Presence::Exists) {
        return restartOld("the new launcher " + Quote(slashed(newFile)) + " is missing; the old one stays", ExitNewFileMissing);
    }

    // The old executable keeps a second name, then the new one is renamed over it in one step:
    // at no moment is there no launcher at its path.
    const std::string kept = handover::KeptPath(target);
    if (targetPresence == Presence::Exists) {
        (void)platform::RemoveFile(kept);
        log.Detail("keeping " + Quote(slashed(target)) + " as " + Quote(slashed(kept)));
        if (auto linked = platform::LinkOrCopy(target, kept); !linked) {
            log.Fatal("failed to keep the old launcher: " + linked.error().Message());
        }
    }
    log.Detail("renaming " + Quote(slashed(newFile)) + " to " + Quote(slashed(target)));
    if (auto renamed = platform::Rename(newFile, target); !renamed) {
        log.Fatal(fmt::format("failed to rename file {} to {}: {}", slashed(newFile), slashed(target),
                              renamed.error().Message()));
    }
    (void)platform::SyncFolder(folder);
    if (targetPresence == Presence::Exists) log.Detail("removed " + Quote(slashed(target)));
    writeRecord(handover::Phase::Swapped);
    platform::CrashPoint("updater-swapped");

    // From here on every failure puts the old launcher back: end whatever runs the new one,
    // rename the kept executable over it, mark the old version, say why in the record, and
    // start the old launcher. Only without an old launcher is there nothing to go back to.
    auto rollBack = [&](const std::string& why) -> int {
        if (targetPresence != Presence::Exists) log.Fatal(why);
        platform::KillProcessesRunning(target);
        if (auto restored = platform::Rename(kept, target); !restored) {
            log.Fatal("failed to put the old launcher back: " + restored.error().Message());
        }
        (void)platform::SyncFolder(folder);
        if (record) {
            if (auto version = Semver::Parse(record->oldVersion); version) (void)marker::WriteVersion(folder, *version);
        }
        platform::CrashPoint("updater-restored");
        return restartOld(why + "; the old launcher is back", ExitRolledBack);
    };

    // The marker names the executable in place: the new version only now.
    if (record && !record->newVersion.empty()) {
        if (auto version = Semver::Parse(record->newVersion); version) {
            if (auto marked = marker::WriteVersion(folder, *version); !marked) {
                return rollBack("failed to write the new version: " + marked.error().Message());
            }
        }
    }
    writeRecord(handover::Phase::Started);
    log.Detail("starting " + Quote(slashed(target)));
    auto started = platform::RealSystem().StartProcess(
        target, {},
        platform::StartOptions{.workingDir = folder,
                               .hidden = false,
                               .environment = {std::string(platform::HandOverStartVariable) + "=1"}});
    if (!started) return rollBack(fmt::format("failed to start process {}: {}", slashed(target), started.error().Message()));
    platform::CrashPoint("updater-started");

    if (!record) {
        // Nobody confirms without a record: the old executable goes at once.
        if (targetPresence == Presence::Exists) (void)platform::RemoveFile(kept);
        return 0;
    }

    // The new launcher says it is up by confirming in the record once its listeners run.
    platform::ExecutableUsers newUsers(target);
    std::string why;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(record->confirmTimeoutMs);
    while (true) {
        auto now = handover::Read(folder);
        if (now && *now && (*now)->phase == handover::Phase::Confirmed) break;
        if (!newUsers.AnyRunning()) {
            why = "the new launcher exited before it was up";
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = fmt::format("the new launcher did not answer within {} ms", record->confirmTimeoutMs);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (why.empty()) {
        log.Detail("the new launcher is up");
        (void)platform::RemoveFile(kept);
        (void)platform::RemoveFile(newFile);
        if (auto removed = handover::Remove(folder); !removed) log.Line("failed to remove the hand-over record: " + removed.error().Message());
        return 0;
    }

    return rollBack(why);
}

}  // namespace launcher::updater
