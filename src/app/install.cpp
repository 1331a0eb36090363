// Installing one release of an application into its folder beside the launcher, in named
// steps: find the files, download and check them, put them in place, mark the version, clean
// up. Both kinds of release (one archive, or loose files with their original paths) end the
// same way: the update flag goes off with an event that tells the page how the run ended.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/launcher.h"
#include "archive/archive.h"
#include "core/path.h"
#include "core/semver.h"
#include "marker/marker.h"
#include "net/download.h"
#include "net/file_hash.h"
#include "platform/file.h"

namespace launcher::app {

namespace {

std::uint64_t sizeOf(const model::File& file) {
    return file.Size && *file.Size > 0 ? static_cast<std::uint64_t>(*file.Size) : 0;
}

// The release's archive file, or null when it has none.
const model::File* findArchiveFile(Launcher& launcher, const model::ReleaseV2& release) {
    if (!release.Files) return nullptr;
    for (const model::File& file : release.Files->Entities) {
        if (file.Type == model::kFileTypeReleaseArchive) {
            launcher.Log(LogLevel::Debug, fmt::format("found archive file {}: {}", file.Id.String(), file.Url));
            return &file;
        }
    }
    return nullptr;
}

// The release's loose files, in the order the catalogue lists them.
std::vector<model::File> findReleaseFiles(Launcher& launcher, const model::ReleaseV2& release) {
    std::vector<model::File> files;
    if (!release.Files) return files;
    for (const model::File& file : release.Files->Entities) {
        if (file.Type != model::kFileTypeRelease) continue;
        launcher.Log(LogLevel::Debug, fmt::format("found release file {}: {}", file.Id.String(), file.Url));
        files.push_back(file);
    }
    return files;
}

}  // namespace

nlohmann::json Launcher::appEventValues(const nlohmann::json& app, std::initializer_list<nlohmann::json> rest) {
    nlohmann::json values = nlohmann::json::array({app});
    for (const auto& value : rest) values.push_back(value);
    return values;
}

// A step of an install that failed: the short text that goes to the page with
// "app-update-failed", and the error that the operation returns.
struct Launcher::InstallFailure {
    std::string text;
    Error error;
};

Launcher::InstallFailure Launcher::failedStep(std::string text, Error cause) const {
    Error wrapped = Error::Wrap(text + ": ", std::move(cause));
    Log(LogLevel::Error, wrapped.Message());
    return InstallFailure{std::move(text), std::move(wrapped)};
}

Result<void> Launcher::endInstall(const nlohmann::json& appJson, InstallFailure failure) {
    SetAppUpdateStatus(false, "app-update-failed", appEventValues(appJson, {failure.text}));
    return Fail(std::move(failure.error));
}

std::expected<Launcher::InstallPaths, Launcher::InstallFailure> Launcher::installPaths(const Uuid& id) {
    Log(LogLevel::Debug, "getting working directory...");
    auto folder = launcherDir();
    if (!folder) return std::unexpected(failedStep("failed to get executable path", std::move(folder.error())));
    Log(LogLevel::Debug, fmt::format("working directory: {}", *folder));
    InstallPaths paths{path::Join({*folder, ".tmp", id.String()}), path::Join({*folder, "apps", id.String()})};
    Log(LogLevel::Debug, fmt::format("temp download path: {}", paths.download));
    Log(LogLevel::Debug, fmt::format("app installation path: {}", paths.appDir));
    return paths;
}

Result<void> Launcher::downloadReleaseFile(const std::string& target, const model::File& file,
                                           net::DownloadProgressTracker& tracker) {
    auto downloaded = net::DownloadFile(Ctx(), target, file.Url, &tracker,
                                        net::DownloadOptions{.caFile = m_options.catalogue.caFile, .cancel = nullptr});
    if (!downloaded || !file.Hash || file.Hash->empty()) return downloaded;
    // The files are about to be unpacked and run: a digest that the catalogue gives is checked
    // first, and a mismatch counts as a failed download.
    auto checked = net::VerifyFileHash(target, *file.Hash);
    if (!checked) return Fail(std::move(checked.error()));
    if (*checked == net::HashCheck::Unchecked) {
        Log(LogLevel::Warning, fmt::format("unsupported file hash, the download is not checked: {}", *file.Hash));
    } else {
        Log(LogLevel::Debug, fmt::format("file hash matches: {}", *file.Hash));
    }
    return {};
}

std::expected<void, Launcher::InstallFailure> Launcher::markInstalledVersion(const std::string& appDir,
                                                                             const model::ReleaseV2& release) {
    Log(LogLevel::Debug, fmt::format("parsing release version: {}...", release.Version));
    auto parsed = Semver::Parse(release.Version);
    if (!parsed) return std::unexpected(failedStep("failed to parse release version", std::move(parsed.error())));
    Log(LogLevel::Debug, fmt::format("parsed release version: {}", parsed->String()));
    Log(LogLevel::Debug, fmt::format("writing version to {}...", appDir));
    auto written = marker::WriteVersion(appDir, *parsed);
    if (!written) return std::unexpected(failedStep("failed to write version", std::move(written.error())));
    Log(LogLevel::Debug, fmt::format("wrote version to {}", appDir));
    return {};
}

Result<void> Launcher::finishInstall(const nlohmann::json& appJson, const std::string& downloadPath) {
    Log(LogLevel::Debug, fmt::format("removing temporary download directory {}...", downloadPath));
    auto removed = platform::RemoveTree(downloadPath);
    if (!removed) {
        Error err = Error::Wrap("failed to remove temporary download directory: ", std::move(removed.error()));
        Log(LogLevel::Error, err.Message());
        SetAppUpdateStatus(false, "app-update-completed",
                           appEventValues(appJson, {"failed to remove temporary download directory"}));
        return Fail(std::move(err));
    }
    Log(LogLevel::Debug, fmt::format("removed temporary download directory {}", downloadPath));
    SetAppUpdateStatus(false, "app-update-completed", appEventValues(appJson));
    return {};
}

Result<void> Launcher::installAppReleaseArchive(model::AppV2 app, model::ReleaseV2 release) {
    const nlohmann::json appJson = model::ToJson(app);
    Log(LogLevel::Debug, fmt::format("installing app release archive: {}", release));
    Log(LogLevel::Debug, "getting archive file...");

    const model::File* archive = findArchiveFile(*this, release);
    if (archive == nullptr) return endInstall(appJson, {"no archive file found", Error("no archive file found")});
    Log(LogLevel::Debug, fmt::format("archive file found: {}", *archive));
    auto paths = installPaths(app.Id);
    if (!paths) return endInstall(appJson, std::move(paths.error()));

    net::DownloadProgressTracker tracker;
    tracker.Total = sizeOf(*archive);
    tracker.Progress = [&](std::uint64_t current, std::uint64_t total) {
        EmitEvent("app-update-progress", appEventValues(appJson, {current, total}));
    };
    Log(LogLevel::Debug, fmt::format("downloading file to {}...", paths->download));
    if (auto downloaded = downloadReleaseFile(paths->download, *archive, tracker); !downloaded) {
        return endInstall(appJson, failedStep("failed to download file", std::move(downloaded.error())));
    }
    Log(LogLevel::Debug, fmt::format("downloaded file to {}", paths->download));

    // From here on another install or update may start.
    SetAppUpdateStatus(false, "app-update-extracting", appEventValues(appJson));
    Log(LogLevel::Debug, fmt::format("extracting archive to {}...", paths->appDir));
    if (auto extracted = archive::ExtractArchive(Ctx(), paths->download, paths->appDir); !extracted) {
        return endInstall(appJson, failedStep("failed to extract archive", std::move(extracted.error())));
    }
    Log(LogLevel::Debug, fmt::format("extracted archive to {}", paths->appDir));
    if (auto marked = markInstalledVersion(paths->appDir, release); !marked) {
        return endInstall(appJson, std::move(marked.error()));
    }
    return finishInstall(appJson, paths->download);
}

Result<void> Launcher::installAppRelease(model::AppV2 app, model::ReleaseV2 release) {
    const nlohmann::json appJson = model::ToJson(app);
    Log(LogLevel::Debug, fmt::format("installing app release: {}", release));

    const std::vector<model::File> files = findReleaseFiles(*this, release);
    if (files.empty()) {
        Log(LogLevel::Error, "no release files found");
        return endInstall(appJson, {"no release files found", Error("no release files found")});
    }
    auto paths = installPaths(app.Id);
    if (!paths) return endInstall(appJson, std::move(paths.error()));

    const std::vector<bool> downloaded = downloadReleaseFiles(appJson, files, paths->download);
    moveReleaseFiles(files, downloaded, *paths);
    if (auto marked = markInstalledVersion(paths->appDir, release); !marked) {
        return endInstall(appJson, std::move(marked.error()));
    }
    return finishInstall(appJson, paths->download);
}

std::vector<bool> Launcher::downloadReleaseFiles(const nlohmann::json& appJson, const std::vector<model::File>& files,
                                                 const std::string& downloadPath) {
    std::uint64_t totalSize = 0;
    for (const model::File& file : files) totalSize += sizeOf(file);
    Log(LogLevel::Debug, fmt::format("total size: {}", totalSize));

    // Each file goes to its original path under the download folder; one running figure over
    // all of them reaches the page, with the sum of their sizes as the total.
    std::vector<bool> downloaded(files.size(), false);
    std::uint64_t doneBefore = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const model::File& file = files[i];
        if (!file.OriginalPath) continue;  // reported with the moves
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
            result = downloadReleaseFile(target, file, tracker);
        }
        doneBefore += tracker.Current;
        if (!result) {
            Log(LogLevel::Error, fmt::format("failed to download file: {}", result.error().Message()));
            continue;
        }
        downloaded[i] = true;
    }
    return downloaded;
}

void Launcher::moveReleaseFiles(const std::vector<model::File>& files, const std::vector<bool>& downloaded,
                                const InstallPaths& paths) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const model::File& file = files[i];
        if (!file.OriginalPath) {
            Log(LogLevel::Error, fmt::format("file {} has no original path", file.Id.String()));
            continue;
        }
        const std::string from = path::Join({paths.download, *file.OriginalPath});
        const std::string to = path::Join({paths.appDir, *file.OriginalPath});
        Result<void> moved;
        if (!path::IsWithin(paths.download, from) || !path::IsWithin(paths.appDir, to)) {
            moved = Fail(fmt::format("illegal file path: {}", to), ErrorCode::InvalidArgument);
        } else if (!downloaded[i]) {
            // A failed or mismatching download never reaches the application's folder.
            moved = Fail(fmt::format("file {} was not downloaded", file.Id.String()));
        } else {
            moved = platform::MakeDirs(path::Dir(to), 0755);
            if (moved) moved = platform::Rename(from, to);
        }
        if (!moved) Log(LogLevel::Error, fmt::format("failed to move file: {}", moved.error().Message()));
    }
}

}  // namespace launcher::app
