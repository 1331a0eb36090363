// The launcher's own update: the check against the catalogue's releases of this launcher, and
// the hand-over to the updater program that the executable carries inside itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "app/download_dir.h"
#include "app/launcher.h"
#include "core/path.h"
#include "core/semver.h"
#include "net/download.h"
#include "net/file_hash.h"
#include "platform/fs.h"
#include "marker/marker.h"

namespace launcher::app {

namespace {

constexpr const char* kPlatform = "Win64";
constexpr const char* kUpdaterName = "updater.exe";
constexpr const char* kEmbeddedUpdater = "updater/bin/updater.exe";

// Writes a file that is to be started: Linux needs the execute bit that Windows does not.
Result<void> writeExecutable(const std::string& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return Fail(SystemError("open", file, errno));
    auto written = platform::WriteAll(fd, file, bytes.data(), bytes.size());
    const int closed = ::close(fd);
    if (!written) return written;
    if (closed != 0) return Fail(SystemError("close", file, errno));
    if (::chmod(file.c_str(), 0755) != 0) return Fail(SystemError("chmod", file, errno));
    return {};
}

}  // namespace

Result<UpdateAvailability> Launcher::CheckForUpdates() {
    auto exe = m_system.ExecutablePath();
    if (!exe) {
        Log(LogLevel::Error, "failed to get executable path: " + exe.error().Message());
        return Fail(Error::Wrap("failed to get executable path: ", exe.error()));
    }
    auto current = marker::ReadVersion(path::Dir(*exe));
    if (!current) {
        Log(LogLevel::Error, "failed to get current launcher version: " + current.error().Message());
        return Fail(current.error());
    }
    Log(LogLevel::Info, "current version: " + current->String());

    // The record is read once; another thread may replace the field meanwhile.
    std::shared_ptr<const model::LauncherV2> metadata = Metadata();
    if (!metadata) {
        auto fetched = GetLauncherMetadata();
        if (!fetched) {
            Log(LogLevel::Error, "failed to get launcher metadata: " + fetched.error().Message());
            return Fail(fetched.error());
        }
        metadata = std::make_shared<const model::LauncherV2>(std::move(*fetched));
    }

    std::optional<Semver> latest;
    if (metadata->Releases) {
        for (const auto& release : metadata->Releases->Entities) {
            auto parsed = Semver::Parse(release.Version);
            if (!latest) {
                if (!parsed) {
                    Log(LogLevel::Error, "failed to parse version: " + parsed.error().Message());
                    return Fail(parsed.error());
                }
                latest = *parsed;
                continue;
            }
            if (!parsed) {
                Log(LogLevel::Error, "failed to parse semver: " + parsed.error().Message());
                return Fail(Error::Wrap("failed to parse semver: ", parsed.error()));
            }
            // Among equal versions the earlier one stays.
            if (parsed->GreaterThan(*latest)) latest = *parsed;
        }
    }
    if (!latest) {
        Log(LogLevel::Error, "failed to find latest version");
        return Fail("failed to find latest version");
    }

    const UpdateAvailability availability =
        latest->GreaterThan(*current) ? UpdateAvailability::Available : UpdateAvailability::UpToDate;
    SetUpdateAvailability(availability);
    EmitEvent("launcher-update-available", nlohmann::json::array({static_cast<int>(availability)}));
    return availability;
}

Result<void> Launcher::UpdateLauncher() {
    Log(LogLevel::Warning, "UpdateLauncher");
    if (IsUpdatingLauncher()) {
        Log(LogLevel::Debug, "launcher is already updating");
        return Fail(ErrLauncherIsUpdating);
    }

    if (auto checked = CheckForUpdates(); !checked) {
        Log(LogLevel::Error, "failed to check for updates: " + checked.error().Message());
        return Fail(Error::Wrap("failed to check for updates: ", checked.error()));
    }

    if (GetUpdateAvailability() != UpdateAvailability::Available) {
        // Current: remove what an earlier update left beside the launcher.
        auto exe = m_system.ExecutablePath();
        if (!exe) {
            Log(LogLevel::Error, "failed to get current dir: " + exe.error().Message());
            return Fail("failed to get current dir: " + exe.error().Message());
        }
        const std::string folder = path::Dir(*exe);
        struct stat st {};
        const std::string updater = path::Join({folder, kUpdaterName});
        if (::lstat(updater.c_str(), &st) == 0 && ::unlink(updater.c_str()) != 0) {
            const Error err = SystemError("remove", updater, errno);
            Log(LogLevel::Error, "failed to delete updater executable: " + err.Message());
            return Fail(Error::Wrap("failed to delete updater executable: ", err));
        }
        const std::string updaterLog = path::Join({folder, "updater.log"});
        if (::lstat(updaterLog.c_str(), &st) == 0 && st.st_size == 0 && ::unlink(updaterLog.c_str()) != 0) {
            const Error err = SystemError("remove", updaterLog, errno);
            Log(LogLevel::Error, "failed to delete updater log: " + err.Message());
            return Fail(Error::Wrap("failed to delete updater log: ", err));
        }
        const std::string tmp = path::Join({folder, ".tmp"});
        if (::lstat(tmp.c_str(), &st) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(tmp, ec);
            if (ec) {
                const Error err = SystemError("unlinkat", tmp, ec);
                Log(LogLevel::Error, "failed to delete temp dir: " + err.Message());
                return Fail(Error::Wrap("failed to delete temp dir: ", err));
            }
        }
        return Fail(ErrNoUpdateAvailable);
    }

    // An update exists: pick the first release and its launcher file.
    const std::shared_ptr<const model::LauncherV2> metadata = Metadata();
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
    if (!releaseVersion) {
        Log(LogLevel::Error, "failed to parse release version: " + releaseVersion.error().Message());
        return Fail(Error::Wrap("failed to parse release version: ", releaseVersion.error()));
    }
    Log(LogLevel::Debug, "release version: " + releaseVersion->String());
    Log(LogLevel::Debug, fmt::format("release file number: {}", release.Files ? release.Files->Entities.size() : 0));
    if (!release.Files || release.Files->Entities.empty()) {
        Log(LogLevel::Error, "no release files");
        return Fail(ErrNoReleaseFiles);
    }
    const model::File* file = nullptr;
    for (const auto& candidate : release.Files->Entities) {
        if (candidate.Platform == kPlatform && candidate.Type == "launcher") {
            file = &candidate;
            break;
        }
    }
    if (file == nullptr) {
        Log(LogLevel::Error, fmt::format("no release file for platform {}", kPlatform));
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

    SetLauncherUpdateStatus(true, "launcher-update-progress");

    // From here on a failure tells the page, which offers Retry, and clears the flag so that
    // the retry can run the procedure again.
    auto failed = [this](const std::string& logged, Error err) -> Result<void> {
        Log(LogLevel::Error, logged);
        SetLauncherUpdateStatus(false, "launcher-update-failed", nlohmann::json::array({err.Message()}));
        return Fail(std::move(err));
    };

    auto downloadDir = getDownloadDir(m_system);
    if (!downloadDir) {
        return failed("failed to get download dir: " + downloadDir.error().Message(),
                      Error::Wrap("failed to get download dir: ", downloadDir.error()));
    }
    const std::string name = file->OriginalPath ? *file->OriginalPath : file->Id.String();
    const std::string target = path::Join({*downloadDir, name});
    if (!path::IsWithin(*downloadDir, target)) {
        const std::string message = fmt::format("invalid release file name {:?}: it leaves the download folder", name);
        return failed(message, Error(message));
    }

    net::DownloadProgressTracker tracker;
    tracker.Total = static_cast<std::uint64_t>(*file->Size);
    tracker.Progress = [this](std::uint64_t current, std::uint64_t total) {
        EmitEvent("launcher-update-progress", nlohmann::json::array({current, total}));
    };
    auto downloaded = net::DownloadFile(Ctx(), target, file->Url, &tracker,
                                         net::DownloadOptions{.caFile = m_options.catalogue.caFile, .cancel = nullptr});
    if (!downloaded) {
        return failed("failed to download file: " + downloaded.error().Message(),
                      Error::Wrap("failed to download file: ", downloaded.error()));
    }
    // The new launcher is run by the updater: check it against the catalogue's digest first.
    if (file->Hash) {
        auto checked = net::VerifyFileHash(target, *file->Hash);
        if (!checked) {
            return failed("failed to download file: " + checked.error().Message(),
                          Error::Wrap("failed to download file: ", checked.error()));
        }
        if (*checked == net::HashCheck::Unchecked) {
            Log(LogLevel::Warning, fmt::format("release file hash {:?} is not a sha256 digest; not checked", *file->Hash));
        }
    }
    if (::chmod(target.c_str(), 0755) != 0) {
        const Error err = SystemError("chmod", target, errno);
        return failed("failed to download file: " + err.Message(), Error::Wrap("failed to download file: ", err));
    }

    auto exe = m_system.ExecutablePath();
    if (!exe) {
        return failed("failed to get executable: " + exe.error().Message(),
                      Error::Wrap("failed to get executable: ", exe.error()));
    }
    const std::string updater = path::Join({path::Dir(*exe), kUpdaterName});
    Result<std::string_view> embedded =
        m_options.embeddedFile ? m_options.embeddedFile(kEmbeddedUpdater)
                               : Result<std::string_view>(Fail(fmt::format("open {}: file does not exist", kEmbeddedUpdater),
                                                               ErrorCode::NotExist));
    if (!embedded) {
        return failed("failed to read embedded updater: " + embedded.error().Message(),
                      Error::Wrap("failed to read embedded updater: ", embedded.error()));
    }
    if (auto written = writeExecutable(updater, *embedded); !written) {
        return failed("failed to write updater to disk: " + written.error().Message(),
                      Error::Wrap("failed to create updater: ", written.error()));
    }

    std::vector<std::string> args{target, *exe};
    if (m_options.logging == "true") args.emplace_back("true");
    if (auto started = m_system.StartProcess(updater, args, platform::StartOptions{.workingDir = {}, .hidden = true});
        !started) {
        return failed("failed to start self update script: " + started.error().Message(),
                      Error::Wrap("failed to start self update script: ", started.error()));
    }

    auto exeAgain = m_system.ExecutablePath();
    if (!exeAgain) {
        return failed("failed to get executable path: " + exeAgain.error().Message(),
                      Error::Wrap("failed to get executable path: ", exeAgain.error()));
    }
    if (auto marked = marker::WriteVersion(path::Dir(*exeAgain), *releaseVersion); !marked) {
        return failed("failed to set current launcher version: " + marked.error().Message(),
                      Error::Wrap("failed to set current launcher version: ", marked.error()));
    }

    EmitEvent("launcher-update-downloaded");
    m_system.Sleep(std::chrono::seconds(1));
    m_system.Exit(0);
    return {};
}

}  // namespace launcher::app
