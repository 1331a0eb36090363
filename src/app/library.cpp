// The application library on the Launcher: whether an application is installed and current,
// and installing, updating and removing it in its folder beside the launcher.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/launcher.h"
#include "core/path.h"
#include "core/semver.h"
#include "net/download.h"
#include "net/file_hash.h"
#include "archive/archive.h"
#include "platform/fs.h"
#include "marker/marker.h"

namespace launcher::app {

namespace {

// Removes a path and everything below it, going on past entries that resist so that all that
// can go is gone, and returns the first failure. A path that does not exist counts as removed.
Result<void> removeAll(const std::string& target) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return Fail(SystemError("lstat", target, errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("unlinkat", target, errno));
        return {};
    }

    std::optional<Error> first;
    if (DIR* dir = ::opendir(target.c_str()); dir == nullptr) {
        first = SystemError("open", target, errno);
    } else {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            auto removed = removeAll(path::Join({target, name}));
            if (!removed && !first) first = std::move(removed.error());
        }
    }
    if (::rmdir(target.c_str()) != 0 && errno != ENOENT && !first) first = SystemError("unlinkat", target, errno);
    if (first) return Fail(std::move(*first));
    return {};
}

// The values of an event about one application: its record first, then the rest.
nlohmann::json appEventValues(const nlohmann::json& app, std::initializer_list<nlohmann::json> rest = {}) {
    nlohmann::json values = nlohmann::json::array({app});
    for (const auto& value : rest) values.push_back(value);
    return values;
}

bool hasReleases(const model::AppV2& app) { return app.Releases && !app.Releases->Entities.empty(); }

// The application's record, fetched afresh, when it has a release to install.
Result<model::AppV2> installableApp(Launcher& launcher, const Uuid& id) {
    auto app = launcher.GetAppMetadata(id);
    if (!app) {
        launcher.Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }
    if (!hasReleases(*app)) {
        const std::string message = fmt::format("no releases found for app {}", id.String());
        launcher.Log(LogLevel::Error, message);
        return Fail(message);
    }
    return app;
}

std::uint64_t sizeOf(const model::File& file) {
    return file.Size && *file.Size > 0 ? static_cast<std::uint64_t>(*file.Size) : 0;
}

}  // namespace

Result<std::string> Launcher::getAppInstallationDir(const Uuid& id) {
    Log(LogLevel::Debug, "getting working directory...");
    auto executablePath = m_system.ExecutablePath();
    if (!executablePath) {
        Log(LogLevel::Error, fmt::format("failed to get executable path: {}", executablePath.error().Message()));
        return Fail(Error::Wrap("failed to get executable path: ", std::move(executablePath.error())));
    }
    const std::string launcherDir = path::Dir(*executablePath);
    Log(LogLevel::Debug, fmt::format("working directory: {}", launcherDir));
    return path::Join({launcherDir, "apps", id.String()});
}

Result<bool> Launcher::IsAppInstalled(const Uuid& id) {
    auto app = GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(Error::Wrap("failed to get app metadata: ", std::move(app.error())));
    }
    Log(LogLevel::Warning, fmt::format("check if app is installed: {}", *app));

    auto executablePath = getAppExecutable(app->Name, id);
    if (executablePath) return true;
    if (!IsNotExist(executablePath.error())) {
        Log(LogLevel::Error, fmt::format("failed to get app executable: {}", executablePath.error().Message()));
        return Fail(Error::Wrap("failed to get app executable: ", std::move(executablePath.error())));
    }
    Log(LogLevel::Warning, "app is not installed");
    return Fail(std::move(executablePath.error()));
}

Result<UpdateAvailability> Launcher::CheckForAppUpdates(const Uuid& id) {
    auto appDir = getAppInstallationDir(id);
    if (!appDir) {
        Log(LogLevel::Error, fmt::format("failed to get app installation dir: {}", appDir.error().Message()));
        // Only the text of the cause is kept here.
        return Fail(fmt::format("failed to get current dir: {}", appDir.error().Message()));
    }
    auto installed = marker::ReadVersion(*appDir);
    if (!installed) {
        Log(LogLevel::Error, fmt::format("failed to get current app version: {}", installed.error().Message()));
        return Fail(std::move(installed.error()));
    }
    Log(LogLevel::Info, fmt::format("current app version: {}", installed->String()));

    auto app = GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }

    // The greatest version of the list; of equal versions the earlier stays.
    std::optional<Semver> latest;
    if (app->Releases) {
        for (const model::ReleaseV2& release : app->Releases->Entities) {
            auto parsed = Semver::Parse(release.Version);
            if (!parsed) {
                if (!latest) {
                    Log(LogLevel::Error, fmt::format("failed to parse version: {}", parsed.error().Message()));
                    return Fail(std::move(parsed.error()));
                }
                Log(LogLevel::Error, fmt::format("failed to parse semver: {}", parsed.error().Message()));
                return Fail(Error::Wrap("failed to parse semver: ", std::move(parsed.error())));
            }
            if (!latest || parsed->GreaterThan(*latest)) latest = std::move(*parsed);
        }
    }
    if (!latest) {
        Log(LogLevel::Error, "failed to find latest version");
        return Fail("failed to find latest version");
    }

    const UpdateAvailability answer =
        latest->GreaterThan(*installed) ? UpdateAvailability::Available : UpdateAvailability::UpToDate;
    SetUpdateAvailability(answer);
    EmitEvent("app-update-available", nlohmann::json::array({id.String(), answer}));
    return answer;
}

Result<void> Launcher::InstallApp(const Uuid& id) {
    if (GetIsUpdatingApp()) return Fail(ErrAppIsUpdating);

    auto app = installableApp(*this, id);
    if (!app) return Fail(std::move(app.error()));
    Log(LogLevel::Info, fmt::format("installing app {}", id.String()));

    auto installed = IsAppInstalled(id);
    if (!installed && !IsNotExist(installed.error())) {
        Log(LogLevel::Error, fmt::format("failed to check if app is installed: {}", installed.error().Message()));
        return Fail(Error::Wrap("failed to check if app is installed: ", std::move(installed.error())));
    }
    if (installed && *installed) {
        Log(LogLevel::Warning, "app is already installed");
        return Fail(ErrAppInstalled);
    }
    Log(LogLevel::Warning, "app is not installed");

    // The test on entry and this set are apart, with requests in between: only the caller that
    // turns the flag on may download, so two installs never write the same file.
    if (!TrySetIsUpdatingApp()) return Fail(ErrAppIsUpdating);

    const model::ReleaseV2& release = app->Releases->Entities.front();
    if (release.Archive) return installAppReleaseArchive(*app, release);
    return installAppRelease(*app, release);
}

Result<void> Launcher::UpdateApp(const Uuid& id) {
    if (GetIsUpdatingApp()) return Fail(ErrAppIsUpdating);

    auto app = installableApp(*this, id);
    if (!app) return Fail(std::move(app.error()));
    Log(LogLevel::Warning, fmt::format("updating app {}", id.String()));

    if (!TrySetIsUpdatingApp()) return Fail(ErrAppIsUpdating);

    const model::ReleaseV2& release = app->Releases->Entities.front();
    if (release.Archive) return installAppReleaseArchive(*app, release);
    return installAppRelease(*app, release);
}

Result<void> Launcher::installAppReleaseArchive(model::AppV2 app, model::ReleaseV2 release) {
    const nlohmann::json appJson = model::ToJson(app);
    // Ends the run: the flag goes off with the event that tells the page why.
    auto endWith = [&](const char* text, Error err) -> Result<void> {
        SetAppUpdateStatus(false, "app-update-failed", appEventValues(appJson, {text}));
        return Fail(std::move(err));
    };

    Log(LogLevel::Debug, fmt::format("installing app release archive: {}", release));
    Log(LogLevel::Debug, "getting archive file...");
    const model::File* archive = nullptr;
    if (release.Files) {
        for (const model::File& file : release.Files->Entities) {
            if (file.Type == model::kFileTypeReleaseArchive) {
                archive = &file;
                Log(LogLevel::Debug, fmt::format("found archive file {}: {}", file.Id.String(), file.Url));
                break;
            }
        }
    }
    if (archive == nullptr) return endWith("no archive file found", Error("no archive file found"));
    Log(LogLevel::Debug, fmt::format("archive file found: {}", *archive));
    Log(LogLevel::Debug, "getting working directory...");

    auto executablePath = m_system.ExecutablePath();
    if (!executablePath) {
        Log(LogLevel::Error, fmt::format("failed to get executable path: {}", executablePath.error().Message()));
        return endWith("failed to get executable path",
                       Error::Wrap("failed to get executable path: ", std::move(executablePath.error())));
    }
    const std::string launcherDir = path::Dir(*executablePath);
    Log(LogLevel::Debug, fmt::format("working directory: {}", launcherDir));
    const std::string downloadPath = path::Join({launcherDir, ".tmp", app.Id.String()});
    Log(LogLevel::Debug, fmt::format("temp download path: {}", downloadPath));
    const std::string appDir = path::Join({launcherDir, "apps", app.Id.String()});
    Log(LogLevel::Debug, fmt::format("app installation path: {}", appDir));

    net::DownloadProgressTracker tracker;
    tracker.Total = sizeOf(*archive);
    tracker.Progress = [&](std::uint64_t current, std::uint64_t total) {
        EmitEvent("app-update-progress", appEventValues(appJson, {current, total}));
    };

    Log(LogLevel::Debug, fmt::format("downloading file to {}...", downloadPath));
    auto downloaded = net::DownloadFile(Ctx(), downloadPath, archive->Url, &tracker,
                                         net::DownloadOptions{.caFile = m_options.catalogue.caFile, .cancel = nullptr});
    if (downloaded && archive->Hash && !archive->Hash->empty()) {
        // The archive is about to be unpacked and run: a digest that the catalogue gives is
        // checked first, and a mismatch counts as a failed download.
        auto checked = net::VerifyFileHash(downloadPath, *archive->Hash);
        if (!checked) {
            downloaded = Fail(std::move(checked.error()));
        } else if (*checked == net::HashCheck::Unchecked) {
            Log(LogLevel::Warning, fmt::format("unsupported file hash, the download is not checked: {}", *archive->Hash));
        } else {
            Log(LogLevel::Debug, fmt::format("file hash matches: {}", *archive->Hash));
        }
    }
    if (!downloaded) {
        Log(LogLevel::Error, fmt::format("failed to download file: {}", downloaded.error().Message()));
        return endWith("failed to download file",
                       Error::Wrap("failed to download file: ", std::move(downloaded.error())));
    }
    Log(LogLevel::Debug, fmt::format("downloaded file to {}", downloadPath));

    // From here on another install or update may start.
    SetAppUpdateStatus(false, "app-update-extracting", appEventValues(appJson));

    Log(LogLevel::Debug, fmt::format("extracting archive to {}...", appDir));
    auto extracted = archive::ExtractArchive(Ctx(), downloadPath, appDir);
    if (!extracted) {
        Log(LogLevel::Error, fmt::format("failed to extract archive: {}", extracted.error().Message()));
        return endWith("failed to extract archive",
                       Error::Wrap("failed to extract archive: ", std::move(extracted.error())));
    }
    Log(LogLevel::Debug, fmt::format("extracted archive to {}", appDir));

    Log(LogLevel::Debug, fmt::format("parsing release version: {}...", release.Version));
    auto parsed = Semver::Parse(release.Version);
    if (!parsed) {
        Log(LogLevel::Error, fmt::format("failed to parse release version: {}", parsed.error().Message()));
        return endWith("failed to parse release version",
                       Error::Wrap("failed to parse release version: ", std::move(parsed.error())));
    }
    Log(LogLevel::Debug, fmt::format("parsed release version: {}", parsed->String()));

    Log(LogLevel::Debug, fmt::format("writing version to {}...", appDir));
    auto written = marker::WriteVersion(appDir, *parsed);
    if (!written) {
        Log(LogLevel::Error, fmt::format("failed to write version: {}", written.error().Message()));
        return endWith("failed to write version", Error::Wrap("failed to write version: ", std::move(written.error())));
    }
    Log(LogLevel::Debug, fmt::format("wrote version to {}", appDir));

    Log(LogLevel::Debug, fmt::format("removing temporary download directory {}...", downloadPath));
    auto removed = removeAll(downloadPath);
    if (!removed) {
        Log(LogLevel::Error, fmt::format("failed to remove temporary download directory: {}", removed.error().Message()));
        SetAppUpdateStatus(false, "app-update-completed",
                           appEventValues(appJson, {"failed to remove temporary download directory"}));
        return Fail(Error::Wrap("failed to remove temporary download directory: ", std::move(removed.error())));
    }
    Log(LogLevel::Debug, fmt::format("removed temporary download directory {}", downloadPath));

    SetAppUpdateStatus(false, "app-update-completed", appEventValues(appJson));
    return {};
}

Result<void> Launcher::installAppRelease(model::AppV2 app, model::ReleaseV2 release) {
    const nlohmann::json appJson = model::ToJson(app);
    // Every way out clears the flag with an event, as the archive install does, so that the
    // page learns how the run ended.
    auto endWith = [&](const std::string& text, Error err) -> Result<void> {
        Log(LogLevel::Error, err.Message());
        SetAppUpdateStatus(false, "app-update-failed", appEventValues(appJson, {text}));
        return Fail(std::move(err));
    };

    Log(LogLevel::Debug, fmt::format("installing app release: {}", release));
    std::vector<model::File> files;
    if (release.Files) {
        for (const model::File& file : release.Files->Entities) {
            if (file.Type != model::kFileTypeRelease) continue;
            Log(LogLevel::Debug, fmt::format("found release file {}: {}", file.Id.String(), file.Url));
            files.push_back(file);
        }
    }
    if (files.empty()) return endWith("no release files found", Error("no release files found"));

    auto executablePath = m_system.ExecutablePath();
    if (!executablePath) {
        return endWith("failed to get executable path",
                       Error::Wrap("failed to get executable path: ", std::move(executablePath.error())));
    }
    const std::string launcherDir = path::Dir(*executablePath);
    const std::string downloadPath = path::Join({launcherDir, ".tmp", app.Id.String()});
    const std::string appDir = path::Join({launcherDir, "apps", app.Id.String()});

    std::uint64_t totalSize = 0;
    for (const model::File& file : files) totalSize += sizeOf(file);
    Log(LogLevel::Debug, fmt::format("total size: {}", totalSize));

    // Each file goes to its original path under the download folder; one running figure over
    // all of them reaches the page, with the sum of their sizes as the total.
    std::vector<bool> downloaded(files.size(), false);
    std::uint64_t doneBefore = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const model::File& file = files[i];
        if (!file.OriginalPath) continue;  // reported with the moves below
        const std::string target = path::Join({downloadPath, *file.OriginalPath});
        Result<void> result;
        net::DownloadProgressTracker tracker;
        if (!path::IsWithin(downloadPath, target)) {
            result = Fail(fmt::format("illegal file path: {}", target), ErrorCode::InvalidArgument);
        } else {
            tracker.Total = totalSize;
            tracker.Progress = [&](std::uint64_t current, std::uint64_t) {
                EmitEvent("app-update-progress", appEventValues(appJson, {doneBefore + current, totalSize}));
            };
            result = net::DownloadFile(Ctx(), target, file.Url, &tracker,
                                        net::DownloadOptions{.caFile = m_options.catalogue.caFile, .cancel = nullptr});
            if (result && file.Hash && !file.Hash->empty()) {
                auto checked = net::VerifyFileHash(target, *file.Hash);
                if (!checked) {
                    result = Fail(std::move(checked.error()));
                } else if (*checked == net::HashCheck::Unchecked) {
                    Log(LogLevel::Warning,
                        fmt::format("unsupported file hash, the download is not checked: {}", *file.Hash));
                }
            }
        }
        doneBefore += tracker.Current;
        if (!result) {
            Log(LogLevel::Error, fmt::format("failed to download file: {}", result.error().Message()));
            continue;
        }
        downloaded[i] = true;
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        const model::File& file = files[i];
        if (!file.OriginalPath) {
            Log(LogLevel::Error, fmt::format("file {} has no original path", file.Id.String()));
            continue;
        }
        const std::string from = path::Join({downloadPath, *file.OriginalPath});
        const std::string to = path::Join({appDir, *file.OriginalPath});
        Result<void> moved;
        if (!path::IsWithin(downloadPath, from) || !path::IsWithin(appDir, to)) {
            moved = Fail(fmt::format("illegal file path: {}", to), ErrorCode::InvalidArgument);
        } else if (!downloaded[i]) {
            // A failed or mismatching download never reaches the application's folder.
            moved = Fail(fmt::format("file {} was not downloaded", file.Id.String()));
        } else if (moved = platform::MkdirAll(path::Dir(to), 0755); moved && ::rename(from.c_str(), to.c_str()) != 0) {
            moved = Fail(SystemError("rename", from + " " + to, errno));
        }
        if (!moved) Log(LogLevel::Error, fmt::format("failed to move file: {}", moved.error().Message()));
    }

    auto parsed = Semver::Parse(release.Version);
    if (!parsed) {
        return endWith("failed to parse release version",
                       Error::Wrap("failed to parse release version: ", std::move(parsed.error())));
    }
    auto written = marker::WriteVersion(appDir, *parsed);
    if (!written) {
        return endWith("failed to write version", Error::Wrap("failed to write version: ", std::move(written.error())));
    }
    auto removed = removeAll(downloadPath);
    if (!removed) {
        Error err = Error::Wrap("failed to remove temporary download directory: ", std::move(removed.error()));
        Log(LogLevel::Error, err.Message());
        SetAppUpdateStatus(false, "app-update-completed",
                           appEventValues(appJson, {"failed to remove temporary download directory"}));
        return Fail(std::move(err));
    }
    SetAppUpdateStatus(false, "app-update-completed", appEventValues(appJson));
    return {};
}

Result<void> Launcher::DeleteApp(const Uuid& id) {
    auto app = GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }
    Log(LogLevel::Warning, fmt::format("deleting app {}", id.String()));

    auto installed = IsAppInstalled(id);
    if (!installed) {
        if (!IsNotExist(installed.error())) {
            Log(LogLevel::Error, fmt::format("failed to check if app is installed: {}", installed.error().Message()));
            return Fail(Error::Wrap("failed to check if app is installed: ", std::move(installed.error())));
        }
        Log(LogLevel::Warning, "app is not installed");
        return Fail("app is not installed");
    }

    auto appDir = getAppInstallationDir(id);
    if (!appDir) {
        Log(LogLevel::Warning, fmt::format("failed to get app installation directory: {}", appDir.error().Message()));
        return Fail(Error::Wrap("failed to get app installation directory: ", std::move(appDir.error())));
    }
    auto removed = removeAll(*appDir);
    if (removed) return {};

    Log(LogLevel::Error, fmt::format("failed to remove app directory: {}", removed.error().Message()));
    // The flag belongs to the install or update that may be downloading meanwhile: a delete
    // that turned it off would let a second download start into the same file.
    EmitEvent("app-update-completed", appEventValues(model::ToJson(*app), {"failed to remove app directory"}));
    return Fail(Error::Wrap("failed to remove app directory: ", std::move(removed.error())));
}

}  // namespace launcher::app
