// The launcher's own update: the check against the catalogue's releases of this launcher, and
// the hand-over to the updater program that the executable carries inside itself.
#include "app/self_update.h"

#include <fmt/format.h>

#include "app/errors.h"
#include "app/releases.h"
#include "handover/record.h"
#include "platform/process.h"
#include "core/path.h"
#include "core/semver.h"
#include "executable/executable.h"
#include "net/download.h"
#include "net/file_hash.h"
#include "platform/file.h"
#include "marker/marker.h"

namespace launcher::app {

namespace {

constexpr const char* kUpdaterName = "updater.exe";
constexpr const char* kEmbeddedUpdater = "updater/bin/updater.exe";

// Writes a file that is to be started: Linux needs the execute bit that Windows does not.
Result<void> writeExecutable(const std::string& file, std::string_view bytes) {
    if (auto written = platform::WriteFile(file, bytes, 0755); !written) return written;
    return platform::SetPermissions(file, 0755);
}

// The downloaded new launcher is started by the updater, so it needs the execute bit too.
Result<void> makeExecutable(const std::string& file) { return platform::SetPermissions(file, 0755); }

// Whether the downloaded file is a program that this platform starts, by its header.
Result<bool> isProgramForThisPlatform(const std::string& file) {
    auto opened = platform::File::Open(file, platform::OpenMode::Read());
    if (!opened) return Fail(std::move(opened.error()));
    executable::FileReader reader(*opened);
    auto program = executable::IsProgramForThisPlatform(reader);
    (void)opened->Close();  // only read from
    return program;
}

// Removes a file that an earlier update left; a missing one is fine.
Result<void> removeFileIfPresent(const std::string& file) {
    if (!platform::Lstat(file)) return {};
    return platform::Remove(file);
}

// Removes the updater's log only while it is empty: a log with lines tells what went wrong.
Result<void> removeEmptyFileIfPresent(const std::string& file) {
    auto info = platform::Lstat(file);
    if (!info || info->size != 0) return {};
    return platform::Remove(file);
}

}  // namespace

Result<UpdateAvailability> SelfUpdate::CheckForUpdates() {
    auto folder = m_folder.Root();
    if (!folder) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(folder.error()));
    auto current = marker::ReadVersion(*folder);
    if (!current) {
        Log(LogLevel::Error, "failed to get current launcher version: " + current.error().Message());
        return Fail(current.error());
    }
    Log(LogLevel::Info, "current version: " + current->String());

    // The record is read once; another thread may replace the field meanwhile.
    std::shared_ptr<const model::LauncherV2> metadata = m_catalogue.Metadata();
    if (!metadata) {
        auto fetched = m_catalogue.GetLauncherMetadata();
        if (!fetched) {
            Log(LogLevel::Error, "failed to get launcher metadata: " + fetched.error().Message());
            return Fail(fetched.error());
        }
        metadata = std::make_shared<const model::LauncherV2>(std::move(*fetched));
    }

    auto latest = LatestReleaseVersion(Ctx(), metadata->Releases);
    if (!latest) return Fail(std::move(latest.error()));

    const UpdateAvailability availability =
        latest->GreaterThan(*current) ? UpdateAvailability::Available : UpdateAvailability::UpToDate;
    m_updateAvailability.store(availability);
    m_events.Emit("launcher-update-available", nlohmann::ordered_json::array({static_cast<int>(availability)}));
    return availability;
}

Result<void> SelfUpdate::UpdateLauncher() {
    Log(LogLevel::Warning, "UpdateLauncher");
    if (m_events.IsUpdatingLauncher()) {
        Log(LogLevel::Debug, "launcher is already updating");
        return Fail(ErrLauncherIsUpdating);
    }
    if (auto checked = CheckForUpdates(); !checked) {
        return LogAndWrap(Ctx(), "failed to check for updates: ", std::move(checked.error()));
    }
    if (m_updateAvailability.load() != UpdateAvailability::Available) {
        if (auto cleaned = cleanUpAfterSelfUpdate(); !cleaned) return cleaned;
        return Fail(ErrNoUpdateAvailable);
    }

    auto picked = pickLauncherRelease();
    if (!picked) return Fail(std::move(picked.error()));

    // A hand-over to this same version was rolled back just before this run: the first
    // attempt (the page's own at start-up) reports it instead of looping; Retry tries again.
    std::optional<handover::Record> failed;
    {
        std::lock_guard lock(m_mutex);
        failed = std::exchange(m_failedUpdate, std::nullopt);
    }
    if (failed && failed->failedVersion == picked->version.String()) {
        const std::string message =
            fmt::format("the update to version {} failed: {}", failed->failedVersion, failed->reason);
        Log(LogLevel::Error, message);
        m_events.SetLauncherUpdateStatus(false, "launcher-update-failed", nlohmann::ordered_json::array({message}));
        return Fail(message);
    }

    m_events.SetLauncherUpdateStatus(true, "launcher-update-progress");
    // From here on a failure tells the page, which offers Retry, and clears the flag so that
    // the retry can run the procedure again.
    auto newLauncher = downloadNewLauncher(*picked->file);
    Result<void> handedOver = newLauncher ? handOverToUpdater(*newLauncher, *picked->file, picked->version)
                                          : Result<void>(Fail(std::move(newLauncher.error())));
    if (!handedOver) {
        const std::string message = handedOver.error().Message();
        m_events.SetLauncherUpdateStatus(false, "launcher-update-failed", nlohmann::ordered_json::array({message}));
        return handedOver;
    }

    m_events.Emit("launcher-update-downloaded");
    m_system.Sleep(std::chrono::seconds(1));
    m_system.Exit(0);
    return {};
}

Result<void> SelfUpdate::cleanUpAfterSelfUpdate() {
    auto folder = m_folder.Root();
    if (!folder) {
        Log(LogLevel::Error, "failed to get current dir: " + folder.error().Message());
        return Fail("failed to get current dir: " + folder.error().Message());
    }
    // While a hand-over is under way its files belong to the updater, which removes them.
    if (handOverUnderWay()) return {};
    const std::string updater = path::Join({*folder, kUpdaterName});
    if (auto removed = removeFileIfPresent(updater); !removed) {
        return LogAndWrap(Ctx(), "failed to delete updater executable: ", std::move(removed.error()));
    }
    const std::string updaterLog = path::Join({*folder, "updater.log"});
    if (auto removed = removeEmptyFileIfPresent(updaterLog); !removed) {
        return LogAndWrap(Ctx(), "failed to delete updater log: ", std::move(removed.error()));
    }
    // Only what the self-update owns goes: the launcher files of the record's releases in the
    // download folder. Application downloads there belong to their installs.
    auto downloadDir = m_folder.DownloadDir();
    if (!downloadDir) return Fail(std::move(downloadDir.error()));
    const std::string& tmp = *downloadDir;
    if (const std::shared_ptr<const model::LauncherV2> metadata = m_catalogue.Metadata(); metadata && metadata->Releases) {
        for (const model::ReleaseV2& release : metadata->Releases->Entities) {
            if (!release.Files) continue;
            for (const model::File& file : release.Files->Entities) {
                if (file.Type != "launcher") continue;
                const std::string download = path::Join({tmp, file.OriginalPath ? *file.OriginalPath : file.Id.String()});
                if (!path::IsWithin(tmp, download)) continue;
                if (auto removed = platform::RemoveTree(download); !removed) {
                    return LogAndWrap(Ctx(), "failed to delete temp dir: ", std::move(removed.error()));
                }
            }
        }
    }
    // The folder itself goes when nothing else is left in it.
    if (auto names = platform::ListFolder(tmp); names && names->empty()) (void)platform::Remove(tmp);
    return {};
}

Result<SelfUpdate::LauncherRelease> SelfUpdate::pickLauncherRelease() {
    const std::shared_ptr<const model::LauncherV2> metadata = m_catalogue.Metadata();
    if (!metadata) {
        Log(LogLevel::Error, "launcher metadata is nil");
        return Fail(ErrNoMetadata);
    }
    if (!metadata->Releases) {
        Log(LogLevel::Error, "launcher metadata releases is nil");
        return Fail(ErrNoReleases);
    }
    if (metadata->Releases->Entities.empty()) {
        Log(LogLevel::Error, "launcher metadata releases is empty");
        return Fail(ErrNoReleases);
    }
    const model::ReleaseV2& release = metadata->Releases->Entities.front();
    auto releaseVersion = Semver::Parse(release.Version);
    if (!releaseVersion) return LogAndWrap(Ctx(), "failed to parse release version: ", std::move(releaseVersion.error()));
    Log(LogLevel::Debug, "release version: " + releaseVersion->String());
    Log(LogLevel::Debug, fmt::format("release file number: {}", release.Files ? release.Files->Entities.size() : 0));
    if (!release.Files || release.Files->Entities.empty()) {
        Log(LogLevel::Error, "no release files");
        return Fail(ErrNoReleaseFiles);
    }
    const model::File* file = nullptr;
    for (const auto& candidate : release.Files->Entities) {
        if (candidate.Platform == model::kPlatformWin64 && candidate.Type == "launcher") {
            file = &candidate;
            break;
        }
    }
    if (file == nullptr) {
        Log(LogLevel::Error, fmt::format("no release file for platform {}", model::kPlatformWin64));
        return Fail(ErrNoReleaseFiles);
    }
    if (file->Url.empty()) {
        Log(LogLevel::Error, "no release file url");
        return Fail(ErrNoReleaseFileUrl);
    }
    if (!file->Size) {
        Log(LogLevel::Error, "no release file size");
        return Fail(ErrNoReleaseFileSize);
    }
    if (!file->Url.starts_with("http")) {
        Log(LogLevel::Error, "invalid url " + file->Url);
        return Fail("invalid url " + file->Url);
    }
    // The record stays alive with the pointer kept beside the file.
    return LauncherRelease{metadata, file, *releaseVersion};
}

Result<std::string> SelfUpdate::downloadNewLauncher(const model::File& file) {
    auto downloadDir = m_folder.DownloadDir();
    if (!downloadDir) return LogAndWrap(Ctx(), "failed to get download dir: ", std::move(downloadDir.error()));
    const std::string name = file.OriginalPath ? *file.OriginalPath : file.Id.String();
    const std::string target = path::Join({*downloadDir, name});
    if (!path::IsWithin(*downloadDir, target)) {
        const std::string message = fmt::format("invalid release file name {:?}: it leaves the download folder", name);
        Log(LogLevel::Error, message);
        return Fail(message);
    }

    net::DownloadProgressTracker tracker;
    tracker.Total = static_cast<std::uint64_t>(*file.Size);
    tracker.Progress = [this](std::uint64_t current, std::uint64_t total) {
        m_events.Emit("launcher-update-progress", nlohmann::ordered_json::array({current, total}));
    };
    // The catalogue's size bounds the body: a server that sends more is not read on.
    auto downloaded = net::DownloadFile(
        Ctx(), target, file.Url, &tracker,
        net::DownloadOptions{.caFile = m_options.catalogue.caFile,
                             .cancel = nullptr,
                             .firstRetryDelay = m_options.downloadRetryDelay,
                             .expectedSize = *file.Size >= 0 ? std::optional(static_cast<std::uint64_t>(*file.Size))
                                                             : std::nullopt,
                             .stallTimeout = m_options.downloadStallTimeout});
    if (!downloaded) return LogAndWrap(Ctx(), "failed to download file: ", std::move(downloaded.error()));
    // The new launcher is run by the updater: check it against the catalogue's digest first.
    if (file.Hash && !file.Hash->empty()) {
        auto checked = net::VerifyFileHash(target, *file.Hash);
        if (!checked) return LogAndWrap(Ctx(), "failed to download file: ", std::move(checked.error()));
    }
    // The updater would swap in whatever came: a file that this platform cannot start (a page
    // of text, a program for another system) ends the update here, with the old launcher kept.
    auto program = isProgramForThisPlatform(target);
    if (!program) return LogAndWrap(Ctx(), "failed to download file: ", std::move(program.error()));
    if (!*program) {
        const std::string message = fmt::format("failed to download file: {} is not {}", target,
                                                executable::ProgramKindForThisPlatform());
        Log(LogLevel::Error, message);
        return Fail(message);
    }
    if (auto executable = makeExecutable(target); !executable) {
        return LogAndWrap(Ctx(), "failed to download file: ", std::move(executable.error()));
    }
    return target;
}

Result<void> SelfUpdate::handOverToUpdater(const std::string& newLauncher, const model::File& file, const Semver& version) {
    const Result<std::string>& exe = m_folder.Executable();
    if (!exe) return LogAndWrap(Ctx(), "failed to get executable: ", exe.error());
    const std::string folder = path::Dir(*exe);
    const std::string updater = path::Join({folder, kUpdaterName});
    Result<std::string_view> embedded =
        m_options.embeddedFile ? m_options.embeddedFile(kEmbeddedUpdater)
                               : Result<std::string_view>(Fail(fmt::format("open {}: file does not exist", kEmbeddedUpdater),
                                                               ErrorCode::NotExist));
    if (!embedded) return LogAndWrap(Ctx(), "failed to read embedded updater: ", std::move(embedded.error()));
    if (auto written = writeExecutable(updater, *embedded); !written) {
        Log(LogLevel::Error, "failed to write updater to disk: " + written.error().Message());
        return Fail(Error::Wrap("failed to create updater: ", std::move(written.error())));
    }

    // The facts of the hand-over travel in its record; the updater writes the new version
    // into the marker only once the new executable is in place.
    handover::Record record;
    record.phase = handover::Phase::Staged;
    record.newFile = newLauncher;
    record.target = *exe;
    record.kept = handover::KeptPath(*exe);
    if (auto current = marker::ReadVersion(folder); current) record.oldVersion = current->String();
    record.newVersion = version.String();
    // The digest tells the new executable from the old one after a crash, so the record always
    // carries one: the catalogue's, which the file matched, or else the file's own.
    record.digest = file.Hash ? *file.Hash : "";
    if (auto blank = record.digest.find_first_not_of(" \t\r\n\v\f"); blank == std::string::npos) {
        auto digest = net::FileSha256(newLauncher);
        if (!digest) return LogAndWrap(Ctx(), "failed to hash the new launcher: ", std::move(digest.error()));
        record.digest = std::move(*digest);
    }
    // The size the updater checks is that of the file downloaded and checked here (the
    // server's declared length wins over the catalogue's figure).
    if (auto info = platform::Stat(newLauncher); info) record.size = info->size;
    record.confirmTimeoutMs = static_cast<std::uint64_t>(m_options.handOverTimeout.count());
    if (auto written = handover::Write(folder, record); !written) {
        return LogAndWrap(Ctx(), "failed to write hand-over record: ", std::move(written.error()));
    }

    std::vector<std::string> args{newLauncher, *exe};
    if (m_options.logging == "true") args.emplace_back("true");
    // The one program the launcher starts unseen: no window, no console, quiet streams.
    const platform::StartOptions hidden{.workingDir = folder, .hidden = true, .nullStreams = true, .environment = {}};
    if (auto started = m_system.StartProcess(updater, args, hidden); !started) {
        (void)handover::Remove(folder);
        return LogAndWrap(Ctx(), "failed to start self update script: ", std::move(started.error()));
    }
    return {};
}

void SelfUpdate::ResumeHandOver() {
    auto folder = m_folder.Root();
    if (!folder) return;
    const Result<std::string>& exe = m_folder.Executable();
    if (!exe) return;
    auto read = handover::Read(*folder);
    if (!read) {
        Log(LogLevel::Error, "failed to read hand-over record: " + read.error().Message());
        return;
    }
    if (!*read) return;
    handover::Record record = std::move(**read);
    if (record.phase == handover::Phase::RolledBack) {
        // The update that failed is reported by the first update attempt of this run.
        {
            std::lock_guard lock(m_mutex);
            m_failedUpdate = record;
        }
        (void)handover::Remove(*folder);
        return;
    }
    // A record that names paths a launcher in this folder never writes is nobody's: the record
    // goes, and nothing it names is touched.
    auto trusted = handover::CheckPaths(record, *folder);
    if (trusted && record.target != *exe) {
        trusted = Fail(Error("the record's target " + record.target + " is not this launcher " + *exe));
    }
    if (!trusted) {
        Log(LogLevel::Error, "ignoring the hand-over record: " + trusted.error().Message());
        (void)handover::Remove(*folder);
        return;
    }
    const bool updaterRuns = platform::ProcessRunsExecutable(path::Join({*folder, kUpdaterName}));
    // Before the swap the files belong to the updater while it runs; it goes on by itself.
    if (record.phase == handover::Phase::Staged && updaterRuns) return;

    // Which executable is in place decides, not the phase: an updater ended between two of its
    // steps (after putting the old executable back, say, but before saying so in the record)
    // leaves a phase that no longer tells the truth.
    if (!isHandOverExecutable(*exe, record)) {
        endHandOverOnOldLauncher(*folder, std::move(record), updaterRuns);
    } else {
        finishHandOverOnNewLauncher(*folder, *exe, std::move(record), updaterRuns);
    }
}

void SelfUpdate::endHandOverOnOldLauncher(const std::string& folder, handover::Record record, bool updaterRuns) {
    // This is the old launcher. An updater that still runs finishes on its own.
    if (updaterRuns) return;
    if (record.phase != handover::Phase::Staged) {
        // The swap happened and was undone: the marker names the old version again, and the
        // failed update is reported as a rolled-back one is.
        if (auto version = Semver::Parse(record.oldVersion); version) {
            if (auto current = marker::ReadVersion(folder); !current || current->String() != version->String()) {
                (void)marker::WriteVersion(folder, *version);
            }
        }
        record.phase = handover::Phase::RolledBack;
        record.failedVersion = record.newVersion;
        record.reason = "the hand-over ended before the new launcher was confirmed; the old launcher is in place";
        Log(LogLevel::Error, fmt::format("the update to version {} failed: {}", record.failedVersion, record.reason));
        std::lock_guard lock(m_mutex);
        m_failedUpdate = record;
    }
    // Before the swap nothing changed: the old launcher and its marker are as they were.
    (void)handover::Remove(folder);
}

void SelfUpdate::finishHandOverOnNewLauncher(const std::string& folder, const std::string& exe,
                                             handover::Record record, bool updaterRuns) {
    // This is the new launcher. It confirms as soon as it runs as the folder's launcher (its
    // start-up has run; the confirmation never waits on the single-instance port, which another
    // program may hold). Where the updater was ended before it could finish, the launcher
    // finishes: the marker names the new version, and the kept old executable and the record go.
    if (record.phase != handover::Phase::Confirmed) {
        record.phase = handover::Phase::Confirmed;
        if (auto written = handover::Write(folder, record); !written) {
            Log(LogLevel::Error, "failed to confirm the hand-over: " + written.error().Message());
            return;
        }
    }
    if (updaterRuns) return;  // the updater cleans up on its own
    if (auto version = Semver::Parse(record.newVersion); version) {
        if (auto current = marker::ReadVersion(folder); !current || current->String() != version->String()) {
            (void)marker::WriteVersion(folder, *version);
        }
    }
    (void)platform::RemoveFile(handover::KeptPath(exe));
    (void)handover::Remove(folder);
}

bool SelfUpdate::isHandOverExecutable(const std::string& exe, const handover::Record& record) const {
    auto info = platform::Stat(exe);
    if (!info || info->size != record.size) return false;
    // Records of older launchers may carry no digest: the size alone decides then, which tells
    // two builds apart only when their sizes differ.
    if (record.digest.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return true;
    auto checked = net::VerifyFileHash(exe, record.digest);
    if (!checked) Log(LogLevel::Debug, "the executable in place is not the hand-over's new one: " + checked.error().Message());
    return checked.has_value();
}

bool SelfUpdate::handOverUnderWay() const {
    auto folder = m_folder.Root();
    if (!folder) return false;
    auto read = handover::Read(*folder);
    if (!read) return true;  // unreadable: nothing it may name is touched
    return *read && (*read)->phase != handover::Phase::RolledBack;
}

}  // namespace launcher::app
