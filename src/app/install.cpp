#include "app/install.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/staging.h"
#include "archive/archive.h"
#include "core/path.h"
#include "core/semver.h"
#include "marker/marker.h"
#include "net/download.h"
#include "net/file_hash.h"
#include "platform/file.h"
#include "platform/process.h"

namespace launcher::app {

namespace {

std::uint64_t sizeOf(const model::File& file) {
    return file.Size && *file.Size > 0 ? static_cast<std::uint64_t>(*file.Size) : 0;
}

// The release's archive file, or null when it has none.
const model::File* findArchiveFile(const Events& events, const model::ReleaseV2& release) {
    if (!release.Files) return nullptr;
    for (const model::File& file : release.Files->Entities) {
        if (file.Type == model::kFileTypeReleaseArchive) {
            events.Log(LogLevel::Debug, fmt::format("found archive file {}: {}", file.Id.String(), file.Url));
            return &file;
        }
    }
    return nullptr;
}

// The release's loose files, in the order the catalogue lists them.
std::vector<model::File> findReleaseFiles(const Events& events, const model::ReleaseV2& release) {
    std::vector<model::File> files;
    if (!release.Files) return files;
    for (const model::File& file : release.Files->Entities) {
        if (file.Type != model::kFileTypeRelease) continue;
        events.Log(LogLevel::Debug, fmt::format("found release file {}: {}", file.Id.String(), file.Url));
        files.push_back(file);
    }
    return files;
}

// Tells the extraction that follows the archive how far its file has come.
class StreamFeed final : public net::FileObserver {
public:
    explicit StreamFeed(archive::StreamedExtraction& extraction) : m_extraction(extraction) {}
    void Restart() override {
        m_size = 0;
        m_extraction.Restarted();
    }
    void Appended(std::span<const std::byte> bytes) override {
        m_size += bytes.size();
        m_extraction.Grew(m_size);
    }

private:
    archive::StreamedExtraction& m_extraction;
    std::uint64_t m_size = 0;
};

// Removes the folder that an extraction following the download wrote into.
void dropStreamed(const Events& events, const std::string& scratch) {
    if (auto removed = platform::RemoveTree(scratch); !removed) {
        events.Log(LogLevel::Warning, "failed to remove the streamed entries: " + removed.error().Message());
    }
}

// A step of an install that failed: the short text that goes to the page with
// "app-update-failed", and the error that the operation returns.
struct InstallFailure {
    std::string text;
    Error error;
};

// One run of an install: the application's record as this operation fetched it, encoded once
// for its events, and the paths it works in.
class ReleaseInstall {
public:
    ReleaseInstall(Events& events, const LauncherFolder& folder, const LauncherOptions& options, const model::AppV2& app)
        : m_events(events), m_folder(folder), m_options(options), m_app(app), m_appJson(model::ToOrderedJson(app)) {}

    Result<void> Archive(const model::ReleaseV2& release);
    Result<void> Files(const model::ReleaseV2& release);

private:
    Context& Ctx() const { return m_events.Ctx(); }
    void Log(LogLevel level, const std::string& text) const { m_events.Log(level, text); }

    InstallFailure failedStep(std::string text, Error cause) const;
    // Ends a failed install: its download (when given) is removed, the flag cleared and
    // "app-update-failed" emitted.
    Result<void> endInstall(InstallFailure failure, const std::string& download = {});
    std::expected<AppPaths, InstallFailure> installPaths();
    Result<void> downloadReleaseFile(const std::string& target, const model::File& file,
                                     net::DownloadProgressTracker& tracker,
                                     std::vector<net::FileObserver*> observers = {});
    Result<void> downloadReleaseFiles(Events::AppProgress& progress, const std::vector<model::File>& files,
                                      const std::string& downloadPath);
    Result<void> moveReleaseFiles(const std::vector<model::File>& files, const AppPaths& paths);
    std::expected<void, InstallFailure> markInstalledVersion(const AppPaths& paths, const model::ReleaseV2& release);
    // Puts the staged version in place; a failure drops the staging folder. While a program runs
    // from the live folder it fails with "<name> is running: close it to update".
    std::expected<void, InstallFailure> stageAndCommit(const AppPaths& paths, const char* failureText,
                                                       const std::function<Result<void>(const std::string& staging)>& fill,
                                                       const model::ReleaseV2& release);
    Result<void> finishInstall(const std::string& downloadPath);

    Events& m_events;
    const LauncherFolder& m_folder;
    const LauncherOptions& m_options;
    const model::AppV2& m_app;
    const nlohmann::ordered_json m_appJson;
};

InstallFailure ReleaseInstall::failedStep(std::string text, Error cause) const {
    Error wrapped = Error::Wrap(text + ": ", std::move(cause));
    Log(LogLevel::Error, wrapped.Message());
    return InstallFailure{std::move(text), std::move(wrapped)};
}

Result<void> ReleaseInstall::endInstall(InstallFailure failure, const std::string& download) {
    // A failed install keeps nothing of its download: a broken transfer's partial serves only
    // the download's own retries, which are over, and the next install starts afresh.
    if (!download.empty()) {
        if (auto removed = platform::RemoveTree(download); !removed) {
            Log(LogLevel::Warning, "failed to remove temporary download directory: " + removed.error().Message());
        }
    }
    m_events.SetAppUpdateStatus(false, "app-update-failed", Events::AppValues(m_appJson, {failure.text}));
    return Fail(std::move(failure.error));
}

std::expected<AppPaths, InstallFailure> ReleaseInstall::installPaths() {
    Log(LogLevel::Debug, "getting working directory...");
    auto folder = m_folder.Root();
    if (!folder) return std::unexpected(failedStep("failed to get executable path", std::move(folder.error())));
    Log(LogLevel::Debug, fmt::format("working directory: {}", *folder));
    auto found = m_folder.App(m_app.Id);
    if (!found) return std::unexpected(failedStep("failed to get executable path", std::move(found.error())));
    Log(LogLevel::Debug, fmt::format("temp download path: {}", found->download));
    Log(LogLevel::Debug, fmt::format("app installation path: {}", found->appDir));
    return std::move(*found);
}

Result<void> ReleaseInstall::downloadReleaseFile(const std::string& target, const model::File& file,
                                                 net::DownloadProgressTracker& tracker,
                                                 std::vector<net::FileObserver*> observers) {
    // The catalogue's size bounds the body: a server that sends more is not read on.
    const std::uint64_t size = sizeOf(file);
    // The digest is computed as the bytes arrive, so checking it costs no second read.
    net::DownloadDigest digest;
    const bool hashed = file.Hash && !file.Hash->empty();
    if (hashed) observers.push_back(&digest);
    auto downloaded = net::DownloadFile(
        Ctx(), target, file.Url, &tracker,
        net::DownloadOptions{.caFile = m_options.catalogue.caFile,
                             .cancel = nullptr,
                             .firstRetryDelay = m_options.downloadRetryDelay,
                             .expectedSize = size > 0 ? std::optional<std::uint64_t>(size) : std::nullopt,
                             .stallTimeout = m_options.downloadStallTimeout,
                             .observers = std::move(observers)});
    if (!downloaded || !hashed) return downloaded;
    // The files are about to be unpacked and run: a digest that the catalogue gives is checked
    // first, and a mismatch or a digest that cannot be read counts as a failed download.
    auto checked = net::CheckFileHash(digest.Finish(), *file.Hash);
    if (!checked) return Fail(std::move(checked.error()));
    // A digest of white space alone counts as none given.
    if (*checked == net::HashCheck::Matched) Log(LogLevel::Debug, fmt::format("file hash matches: {}", *file.Hash));
    return {};
}

std::expected<void, InstallFailure> ReleaseInstall::markInstalledVersion(const AppPaths& paths,
                                                                        const model::ReleaseV2& release) {
    Log(LogLevel::Debug, fmt::format("parsing release version: {}...", release.Version));
    auto parsed = Semver::Parse(release.Version);
    if (!parsed) return std::unexpected(failedStep("failed to parse release version", std::move(parsed.error())));
    Log(LogLevel::Debug, fmt::format("parsed release version: {}", parsed->String()));
    // The marker goes into the staged folder last, so a version is recorded only with its files.
    Log(LogLevel::Debug, fmt::format("writing version to {}...", paths.appDir));
    auto written = marker::WriteVersion(paths.folders.staging, *parsed);
    if (!written) return std::unexpected(failedStep("failed to write version", std::move(written.error())));
    Log(LogLevel::Debug, fmt::format("wrote version to {}", paths.appDir));
    return {};
}

std::expected<void, InstallFailure> ReleaseInstall::stageAndCommit(
    const AppPaths& paths, const char* failureText,
    const std::function<Result<void>(const std::string& staging)>& fill, const model::ReleaseV2& release) {
    // What an interrupted run of this application left was finished or rolled back when the
    // operation began (InstallApp, UpdateApp); a staging folder left since goes here.
    if (auto staged = BeginStaging(paths.folders); !staged) {
        AbandonStaging(paths.folders);
        return std::unexpected(
            failedStep(failureText, Error::Wrap("failed to prepare staging directory: ", std::move(staged.error()))));
    }
    platform::CrashPoint("staged");
    if (auto filled = fill(paths.folders.staging); !filled) {
        AbandonStaging(paths.folders);
        return std::unexpected(failedStep(failureText, std::move(filled.error())));
    }
    platform::CrashPoint("filled");
    if (auto marked = markInstalledVersion(paths, release); !marked) {
        AbandonStaging(paths.folders);
        return marked;
    }
    platform::CrashPoint("marked");
    // The new version is complete and marked, so the download has served its purpose. Removed
    // before the flush that precedes the swap, its data is never written to the disk (an
    // archive is as large as the application again); the removal that ends the install then
    // finds it gone.
    if (auto removed = platform::RemoveTree(paths.download); !removed) {
        Log(LogLevel::Warning, "could not remove the download before the swap: " + removed.error().Message());
    }
    if (auto committed = CommitStaging(paths.folders); !committed) {
        AbandonStaging(paths.folders);
        if (Is(committed.error(), ErrFolderInUse)) {
            // The program was started while the new version was put together: the live folder
            // stays as it is, with whatever the program writes into it.
            Error running = AppRunningError(m_app.Name.empty() ? m_app.Id.String() : m_app.Name, "update");
            Log(LogLevel::Error, running.Message());
            return std::unexpected(InstallFailure{running.Message(), std::move(running)});
        }
        return std::unexpected(failedStep(
            failureText, Error::Wrap("failed to move the new version into place: ", std::move(committed.error()))));
    }
    return {};
}

Result<void> ReleaseInstall::finishInstall(const std::string& downloadPath) {
    Log(LogLevel::Debug, fmt::format("removing temporary download directory {}...", downloadPath));
    auto removed = platform::RemoveTree(downloadPath);
    if (!removed) {
        Error err = Error::Wrap("failed to remove temporary download directory: ", std::move(removed.error()));
        Log(LogLevel::Error, err.Message());
        m_events.SetAppUpdateStatus(false, "app-update-completed",
                                    Events::AppValues(m_appJson, {"failed to remove temporary download directory"}));
        return Fail(std::move(err));
    }
    Log(LogLevel::Debug, fmt::format("removed temporary download directory {}", downloadPath));
    m_events.SetAppUpdateStatus(false, "app-update-completed", Events::AppValues(m_appJson));
    return {};
}

Result<void> ReleaseInstall::Archive(const model::ReleaseV2& release) {
    Log(LogLevel::Debug, fmt::format("installing app release archive: {}", release));
    Log(LogLevel::Debug, "getting archive file...");

    const model::File* archive = findArchiveFile(m_events, release);
    if (archive == nullptr) return endInstall({"no archive file found", Error("no archive file found")});
    Log(LogLevel::Debug, fmt::format("archive file found: {}", *archive));
    auto paths = installPaths();
    if (!paths) return endInstall(std::move(paths.error()));

    net::DownloadProgressTracker tracker;
    tracker.Total = sizeOf(*archive);
    Events::AppProgress progress(m_events, m_app);
    tracker.Progress = [&](std::uint64_t current, std::uint64_t total) { progress.Send(current, total); };
    // The entries are written into a scratch folder beside the download as its bytes arrive
    // (the stream first removes what an interrupted install left there); the extraction then
    // takes from it what the central directory confirms.
    const std::string scratch = paths->download + ".stream";
    archive::StreamedExtraction streaming(paths->download, scratch);
    StreamFeed feed(streaming);
    Log(LogLevel::Debug, fmt::format("downloading file to {}...", paths->download));
    if (auto downloaded = downloadReleaseFile(paths->download, *archive, tracker, {&feed}); !downloaded) {
        streaming.Abandon();
        dropStreamed(m_events, scratch);
        return endInstall(failedStep("failed to download file", std::move(downloaded.error())),
                          paths->download);
    }
    Log(LogLevel::Debug, fmt::format("downloaded file to {}", paths->download));

    // From here on another application may download; this one stays busy until the swap.
    m_events.SetAppUpdateStatus(false, "app-update-extracting", Events::AppValues(m_appJson));
    Log(LogLevel::Debug, fmt::format("extracting archive to {}...", paths->appDir));
    const archive::StreamedEntries streamed = streaming.Finish(Ctx());
    auto extract = [&](const std::string& staging) -> Result<void> {
        if (auto extracted = archive::ExtractArchive(Ctx(), paths->download, staging, &streamed); !extracted) {
            return extracted;
        }
        Log(LogLevel::Debug, fmt::format("extracted archive to {}", paths->appDir));
        return {};
    };
    auto installed = stageAndCommit(*paths, "failed to extract archive", extract, release);
    dropStreamed(m_events, scratch);
    if (!installed) return endInstall(std::move(installed.error()), paths->download);
    return finishInstall(paths->download);
}

Result<void> ReleaseInstall::Files(const model::ReleaseV2& release) {
    Log(LogLevel::Debug, fmt::format("installing app release: {}", release));

    const std::vector<model::File> files = findReleaseFiles(m_events, release);
    if (files.empty()) {
        Log(LogLevel::Error, "no release files found");
        return endInstall({"no release files found", Error("no release files found")});
    }
    auto paths = installPaths();
    if (!paths) return endInstall(std::move(paths.error()));

    Events::AppProgress progress(m_events, m_app);
    if (auto downloaded = downloadReleaseFiles(progress, files, paths->download); !downloaded) {
        return endInstall(failedStep("failed to download file", std::move(downloaded.error())),
                          paths->download);
    }
    auto move = [&](const std::string&) { return moveReleaseFiles(files, *paths); };
    if (auto installed = stageAndCommit(*paths, "failed to move file", move, release); !installed) {
        return endInstall(std::move(installed.error()), paths->download);
    }
    return finishInstall(paths->download);
}

Result<void> ReleaseInstall::downloadReleaseFiles(Events::AppProgress& progress, const std::vector<model::File>& files,
                                                  const std::string& downloadPath) {
    std::uint64_t totalSize = 0;
    for (const model::File& file : files) totalSize += sizeOf(file);
    Log(LogLevel::Debug, fmt::format("total size: {}", totalSize));

    // Each file goes to its original path under the download folder; one running figure over
    // all of them reaches the page, with the sum of their sizes as the total. The first file
    // that cannot be downloaded ends the run: a release is installed whole or not at all.
    std::uint64_t doneBefore = 0;
    for (const model::File& file : files) {
        if (!file.OriginalPath) {
            return Fail(fmt::format("file {} has no original path", file.Id.String()), ErrorCode::InvalidArgument);
        }
        const std::string target = path::Join({downloadPath, *file.OriginalPath});
        if (!path::IsWithin(downloadPath, target)) {
            return Fail(fmt::format("illegal file path: {}", target), ErrorCode::InvalidArgument);
        }
        net::DownloadProgressTracker tracker;
        tracker.Total = totalSize;
        tracker.Progress = [&](std::uint64_t current, std::uint64_t) {
            progress.Send(doneBefore + current, totalSize);
        };
        if (auto result = downloadReleaseFile(target, file, tracker); !result) return result;
        doneBefore += tracker.Current;
    }
    return {};
}

Result<void> ReleaseInstall::moveReleaseFiles(const std::vector<model::File>& files, const AppPaths& paths) {
    const std::string& staging = paths.folders.staging;
    for (const model::File& file : files) {
        // Every file has its original path here: the downloads checked it.
        const std::string from = path::Join({paths.download, *file.OriginalPath});
        const std::string to = path::Join({staging, *file.OriginalPath});
        if (!path::IsWithin(paths.download, from) || !path::IsWithin(staging, to)) {
            return Fail(fmt::format("illegal file path: {}", to), ErrorCode::InvalidArgument);
        }
        if (auto made = platform::MakeDirs(path::Dir(to), 0755); !made) return made;
        if (auto moved = platform::Rename(from, to); !moved) return moved;
    }
    return {};
}

}  // namespace

Result<void> InstallRelease(Events& events, const LauncherFolder& folder, const LauncherOptions& options,
                            const model::AppV2& app, const model::ReleaseV2& release) {
    ReleaseInstall install(events, folder, options, app);
    if (release.Archive) return install.Archive(release);
    return install.Files(release);
}

}  // namespace launcher::app
