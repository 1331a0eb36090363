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

// Everything the updater touches lies in its own folder, the launcher's; "" when the updater
// cannot tell where it is.
std::string ownFolder() {
    auto self = platform::ExecutablePath();
    return self ? path::Dir(*self) : std::string();
}

// The log: "updater.log" in the updater's folder, or the standard error stream.
Log openLog(const std::string& folder, bool detail) {
    std::optional<platform::File> logFile;
    if (!folder.empty()) {
        auto opened = platform::File::Open(path::Join({folder, "updater.log"}), platform::OpenMode::Append(0644).WithRead());
        if (opened) {
            logFile = std::move(*opened);
        } else {
            (void)platform::WriteStandardError(timestamp() + "error opening file: " + opened.error().Message() + "\n");
        }
    }
    return Log(std::move(logFile), detail);
}

// Ends the run unless both paths are absolute and inside the updater's folder.
void refuseOutside(Log& log, const std::string& folder, const std::string& newFile, const std::string& target) {
    for (const std::string& given : {newFile, target}) {
        if (folder.empty() || !platform::IsAbsolutePath(given) || !path::IsWithin(folder, path::Clean(given))) {
            log.Fatal("refusing " + Quote(slashed(given)) + ": not an absolute path inside " + Quote(folder));
        }
    }
}

// The facts the launcher left for this hand-over; without a record the swap is made as
// safely, but nobody confirms the new launcher.
// A record is used only when its paths are the checked ones of the command line (the kept
// path derived from the target): one that names anything else is not trusted, and nothing
// it names is touched.
std::optional<handover::Record> trustedRecord(Log& log, const std::string& folder, const std::string& newFile,
                                              const std::string& target) {
    auto read = handover::Read(folder);
    if (!read) {
        log.Line("failed to read the hand-over record: " + read.error().Message());
        return std::nullopt;
    }
    if (!*read || (*read)->phase != handover::Phase::Staged) return std::nullopt;
    auto trusted = handover::CheckPaths(**read, folder);
    if (trusted && ((*read)->target != target || (*read)->newFile != newFile)) {
        trusted = Fail(Error("the record is for " + Quote(slashed((*read)->newFile)) + " and " +
                             Quote(slashed((*read)->target))));
    }
    if (!trusted) {
        log.Line(slashed("refusing the hand-over record: " + trusted.error().Message()));
        return std::nullopt;
    }
    return std::move(*read);
}

// Whether the file is there; a failure to tell ends the run.
Presence presenceOf(Log& log, const std::string& file) {
    Error failure;
    const Presence presence = query(file, failure);
    if (presence == Presence::Failed) log.Fatal("failed to check if file exists: " + failure.Message());
    return presence;
}

// One hand-over from the old launcher at the target to the new file, once its paths are
// checked: the wait, the checked swap, the start, and the rollback when the new one fails.
class HandOver {
public:
    HandOver(Log& log, const std::string& folder, const std::string& newFile, const std::string& target,
             std::optional<handover::Record> record, const Options& options)
        : m_log(log), m_folder(folder), m_newFile(newFile), m_target(target), m_kept(handover::KeptPath(target)),
          m_record(std::move(record)), m_options(options) {}

    int Run() {
        m_log.Detail("removing " + Quote(slashed(m_target)));
        m_targetPresence = presenceOf(m_log, m_target);
        if (presenceOf(m_log, m_newFile) == Presence::Missing) return newFileMissing();
        if (hasOld()) waitUntilOldEnds();
        platform::CrashPoint("updater-waited");
        if (auto why = newFileUnusable()) return restartOld(*why, ExitNewFileMissing);
        swap();
        platform::CrashPoint("updater-swapped");
        return startNew();
    }

private:
    bool hasOld() const { return m_targetPresence == Presence::Exists; }

    void writeRecord(handover::Phase phase) {
        if (!m_record) return;
        m_record->phase = phase;
        if (auto written = handover::Write(m_folder, *m_record); !written) {
            m_log.Line("failed to write the hand-over record: " + written.error().Message());
        }
    }

    // Says why in the log and the record and starts the launcher at the target again.
    int restartOld(const std::string& why, int status) {
        m_log.Line(why);
        if (m_record) {
            m_record->failedVersion = m_record->newVersion;
            m_record->reason = why;
            writeRecord(handover::Phase::RolledBack);
        }
        m_log.Detail("starting " + Quote(slashed(m_target)));
        auto started = platform::RealSystem().StartProcess(
            m_target, {}, platform::StartOptions{.workingDir = m_folder, .hidden = false, .environment = {}});
        if (!started) {
            m_log.Fatal(fmt::format("failed to start process {}: {}", slashed(m_target), started.error().Message()));
        }
        return status;
    }

    int newFileMissing() {
        // Only its presence tells the launcher that the download was missing.
        (void)platform::File::Open(path::Join({m_folder, "notexist.log"}), platform::OpenMode::CreateTruncate(0666).WithRead());
        m_log.Detail("file " + Quote(slashed(m_newFile)) + " does not exist");
        if (m_targetPresence == Presence::Missing) m_log.Fatal("no launcher to start: " + Quote(slashed(m_target)));
        return restartOld(missingWords(), ExitNewFileMissing);
    }
    std::string missingWords() const {
        return "the new launcher " + Quote(slashed(m_newFile)) + " is missing; the old one stays";
    }

    // Wait until no process runs the old executable and the folder's launcher lock is free: the
    // new one must not start while the old one still holds the launcher's ports or its lock.
    void waitUntilOldEnds() {
        platform::ExecutableUsers users(m_target);
        const std::string lockFile = path::Join({m_folder, platform::LauncherLockName});
        for (int attempt = 1; attempt <= m_options.attempts; ++attempt) {
            m_log.Detail(fmt::format("attempt {}", attempt));
            if (users.AnyRunning()) {
                m_log.Detail(Quote(slashed(m_target)) + " is still running");
            } else if (!lockIsFree(lockFile, m_log)) {
                m_log.Detail(Quote(slashed(lockFile)) + " is still held");
            } else {
                return;
            }
            std::this_thread::sleep_for(m_options.pause);
        }
        m_log.Fatal(fmt::format("failed to remove file {}: the launcher is still running\n", slashed(m_target)));
    }

    // The download may have gone while the updater waited: look at it again. Why it cannot be
    // used, when it cannot.
    std::optional<std::string> newFileUnusable() {
        if (m_record) {
            if (auto checked = checkNewFile(m_newFile, *m_record); !checked) {
                return "the new launcher cannot be used: " + checked.error().Message();
            }
            return std::nullopt;
        }
        Error failure;
        if (query(m_newFile, failure) != Presence::Exists) return missingWords();
        return std::nullopt;
    }

    // The old executable keeps a second name, then the new one is renamed over it in one step:
    // at no moment is there no launcher at its path.
    void swap() {
        if (hasOld()) {
            (void)platform::RemoveFile(m_kept);
            m_log.Detail("keeping " + Quote(slashed(m_target)) + " as " + Quote(slashed(m_kept)));
            if (auto linked = platform::LinkOrCopy(m_target, m_kept); !linked) {
                m_log.Fatal("failed to keep the old launcher: " + linked.error().Message());
            }
        }
        m_log.Detail("renaming " + Quote(slashed(m_newFile)) + " to " + Quote(slashed(m_target)));
        if (auto renamed = platform::Rename(m_newFile, m_target); !renamed) {
            m_log.Fatal(fmt::format("failed to rename file {} to {}: {}", slashed(m_newFile), slashed(m_target),
                                    renamed.error().Message()));
        }
        (void)platform::SyncFolder(m_folder);
        if (hasOld()) m_log.Detail("removed " + Quote(slashed(m_target)));
        writeRecord(handover::Phase::Swapped);
    }

    // From here on every failure puts the old launcher back: end whatever runs the new one,
    // rename the kept executable over it, mark the old version, say why in the record, and
    // start the old launcher. Only without an old launcher is there nothing to go back to.
    int rollBack(const std::string& why) {
        if (!hasOld()) m_log.Fatal(why);
        platform::KillProcessesRunning(m_target);
        if (auto restored = platform::Rename(m_kept, m_target); !restored) {
            m_log.Fatal("failed to put the old launcher back: " + restored.error().Message());
        }
        (void)platform::SyncFolder(m_folder);
        if (m_record) {
            if (auto version = Semver::Parse(m_record->oldVersion); version) (void)marker::WriteVersion(m_folder, *version);
        }
        platform::CrashPoint("updater-restored");
        return restartOld(why + "; the old launcher is back", ExitRolledBack);
    }

    // The marker names the executable in place: the new version only now.
    Result<void> markNewVersion() {
        if (!m_record || m_record->newVersion.empty()) return {};
        auto version = Semver::Parse(m_record->newVersion);
        if (!version) return {};
        return marker::WriteVersion(m_folder, *version);
    }

    // Marks the new version, starts the new launcher and waits for its word; rolls back when
    // any of that fails.
    int startNew() {
        if (auto marked = markNewVersion(); !marked) {
            return rollBack("failed to write the new version: " + marked.error().Message());
        }
        writeRecord(handover::Phase::Started);
        m_log.Detail("starting " + Quote(slashed(m_target)));
        auto started = platform::RealSystem().StartProcess(
            m_target, {},
            platform::StartOptions{.workingDir = m_folder,
                                   .hidden = false,
                                   .environment = {std::string(platform::HandOverStartVariable) + "=1"}});
        if (!started) {
            return rollBack(fmt::format("failed to start process {}: {}", slashed(m_target), started.error().Message()));
        }
        platform::CrashPoint("updater-started");

        if (!m_record) {
            // Nobody confirms without a record: the old executable goes at once.
            if (hasOld()) (void)platform::RemoveFile(m_kept);
            return 0;
        }
        if (auto why = awaitConfirmation()) return rollBack(*why);
        keepNew();
        return 0;
    }

    // The new launcher is up: the old executable, the download and the record go.
    void keepNew() {
        m_log.Detail("the new launcher is up");
        (void)platform::RemoveFile(m_kept);
        (void)platform::RemoveFile(m_newFile);
        if (auto removed = handover::Remove(m_folder); !removed) {
            m_log.Line("failed to remove the hand-over record: " + removed.error().Message());
        }
    }

    // The new launcher says it is up by confirming in the record once its listeners run. Why
    // it is not, when it is not.
    std::optional<std::string> awaitConfirmation() {
        platform::ExecutableUsers newUsers(m_target);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_record->confirmTimeoutMs);
        while (true) {
            auto now = handover::Read(m_folder);
            if (now && *now && (*now)->phase == handover::Phase::Confirmed) return std::nullopt;
            if (!newUsers.AnyRunning()) return "the new launcher exited before it was up";
            if (std::chrono::steady_clock::now() >= deadline) {
                return fmt::format("the new launcher did not answer within {} ms", m_record->confirmTimeoutMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Log& m_log;
    const std::string& m_folder;
    const std::string& m_newFile;
    const std::string& m_target;
    const std::string m_kept;
    std::optional<handover::Record> m_record;
    const Options& m_options;
    Presence m_targetPresence = Presence::Missing;
};

}  // namespace

int Run(const std::vector<std::string>& args, const Options& options) {
    if (args.size() < 2) {
        std::fputs("usage: updater.exe NEW-FILE TARGET [true]\n", stderr);
        return ExitUsage;
    }
    const std::string& newFile = args[0];
    const std::string& target = args[1];
    const bool detail = args.size() > 2 && args[2] == "true";

    const std::string folder = ownFolder();
    Log log = openLog(folder, detail);
    refuseOutside(log, folder, newFile, target);
    HandOver handOver(log, folder, newFile, target, trustedRecord(log, folder, newFile, target), options);
    return handOver.Run();
}

}  // namespace launcher::updater
