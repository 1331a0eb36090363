#include "app/library.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/install.h"
#include "app/releases.h"
#include "app/staging.h"
#include "catalogue/client.h"
#include "marker/marker.h"
#include "platform/file.h"
#include "platform/process.h"

namespace launcher::app {

namespace {

bool hasReleases(const model::AppV2& app) { return app.Releases && !app.Releases->Entities.empty(); }

// The application's record, fetched afresh, when it has a release to install.
Result<model::AppV2> installableApp(const Events& events, CatalogueAccess& catalogue, const Uuid& id) {
    auto app = catalogue.GetAppMetadata(id);
    if (!app) {
        events.Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }
    if (!hasReleases(*app)) {
        const std::string message = fmt::format("no releases found for app {}", id.String());
        events.Log(LogLevel::Error, message);
        return Fail(message);
    }
    return app;
}

// Refuses an update or a removal while a program runs from the application's folder (its
// executable in it, or its working folder): replacing or removing the files under it would
// lose what it writes. `action` completes "close it to ...".
Result<void> refuseWhileRunning(const Events& events, const model::AppV2& app, const Uuid& id, const std::string& appDir,
                                std::string_view action) {
    if (!platform::FolderInUse(appDir)) return {};
    Error running = AppRunningError(app.Name.empty() ? id.String() : app.Name, action);
    events.Log(LogLevel::Error, running.Message());
    return Fail(std::move(running));
}

}  // namespace

Library::~Library() {
    if (m_recoveryThread.joinable()) m_recoveryThread.join();
}

void Library::StartRecovery() {
    std::lock_guard lock(m_recoveryMutex);
    if (m_recovery != Recovery::NotStarted) return;
    m_recovery = Recovery::Running;
    m_recoveryThread = std::thread([this] {
        if (auto folder = m_folder.Root(); folder) {
            if (auto recovered = RecoverAllAppFolders(*folder); !recovered) {
                Log(LogLevel::Warning, "failed to recover app directories: " + recovered.error().Message());
            }
        }
        std::lock_guard ended(m_recoveryMutex);
        m_recovery = Recovery::Done;
        m_recoveryEnded.notify_all();
    });
}

void Library::WaitForRecovery() {
    StartRecovery();
    std::unique_lock lock(m_recoveryMutex);
    m_recoveryEnded.wait(lock, [this] { return m_recovery == Recovery::Done; });
}

Result<void> Library::RecoverApp(const Uuid& id) {
    auto paths = m_folder.App(id);
    if (!paths) return Fail(std::move(paths.error()));
    return RecoverAppFolders(paths->folders);
}

// Finishes or rolls back what an interrupted install of the application left, so that the
// operation starts from a whole version. A failure is logged; the staging step then starts
// afresh all the same.
void Library::recoverBefore(const Uuid& id) {
    if (auto recovered = RecoverApp(id); !recovered) {
        Log(LogLevel::Warning, fmt::format("failed to recover app directory: {}", recovered.error().Message()));
    }
}

Library::AppOperation::~AppOperation() {
    if (m_library == nullptr) return;
    std::lock_guard lock(m_library->m_busyMutex);
    m_library->m_busyApps.erase(m_id);
}

std::optional<Library::AppOperation> Library::beginAppOperation(const Uuid& id) {
    WaitForRecovery();
    std::lock_guard lock(m_busyMutex);
    if (!m_busyApps.insert(id.String()).second) return std::nullopt;
    return AppOperation(*this, id.String());
}

Result<std::string> Library::getAppInstallationDir(const Uuid& id) {
    WaitForRecovery();
    Log(LogLevel::Debug, "getting working directory...");
    auto folder = m_folder.Root();
    if (!folder) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(folder.error()));
    Log(LogLevel::Debug, fmt::format("working directory: {}", *folder));
    auto paths = m_folder.App(id);
    if (!paths) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(paths.error()));
    return paths->appDir;
}

Result<bool> Library::IsAppInstalled(const Uuid& id) {
    // Whether an application is installed is a fact of the disk: when the catalogue fails on
    // the way (its record, or the launcher's record the search asks for), the folder is
    // searched all the same, with the kept record's name.
    auto app = m_catalogue.GetAppMetadata(id);
    if (!app) {
        if (!catalogue::IsCatalogueFailure(app.error())) {
            return LogAndWrap(Ctx(), "failed to get app metadata: ", std::move(app.error()));
        }
        return installedAnswer(executableWithoutCatalogue(id, "", app.error()));
    }
    Log(LogLevel::Warning, fmt::format("check if app is installed: {}", *app));
    return installedAnswer(executableOf(*app, id));
}

Result<bool> Library::isInstalled(const model::AppV2& app, const Uuid& id) {
    m_catalogue.AnnounceApp(app);
    Log(LogLevel::Warning, fmt::format("check if app is installed: {}", app));
    return installedAnswer(executableOf(app, id));
}

Result<bool> Library::installedAnswer(Result<std::string> executablePath) {
    if (executablePath) return true;
    if (!IsNotExist(executablePath.error())) {
        return LogAndWrap(Ctx(), "failed to get app executable: ", std::move(executablePath.error()));
    }
    Log(LogLevel::Warning, "app is not installed");
    return Fail(std::move(executablePath.error()));
}

Result<UpdateAvailability> Library::CheckForAppUpdates(const Uuid& id) {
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

    auto app = m_catalogue.GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }

    auto latest = LatestReleaseVersion(Ctx(), app->Releases);
    if (!latest) return Fail(std::move(latest.error()));

    const UpdateAvailability answer =
        latest->GreaterThan(*installed) ? UpdateAvailability::Available : UpdateAvailability::UpToDate;
    m_updateAvailability.store(answer);
    m_events.Emit("app-update-available", nlohmann::ordered_json::array({id.String(), answer}));
    return answer;
}

Result<Library::Claimed> Library::claimForInstall(const Uuid& id) {
    auto operation = beginAppOperation(id);
    if (!operation) return Fail(ErrAppIsUpdating);
    recoverBefore(id);
    auto app = installableApp(m_events, m_catalogue, id);
    if (!app) return Fail(std::move(app.error()));
    return Claimed{std::move(*operation), std::move(*app)};
}

Result<void> Library::installRelease(const model::AppV2& app) {
    return InstallRelease(m_events, m_folder, m_options, app, app.Releases->Entities.front());
}

Result<void> Library::InstallApp(const Uuid& id) {
    if (m_events.IsUpdatingApp()) return Fail(ErrAppIsUpdating);
    auto claimed = claimForInstall(id);
    if (!claimed) return Fail(std::move(claimed.error()));
    const model::AppV2& app = claimed->app;
    Log(LogLevel::Info, fmt::format("installing app {}", id.String()));

    auto installed = isInstalled(app, id);
    if (!installed && !IsNotExist(installed.error())) {
        return LogAndWrap(Ctx(), "failed to check if app is installed: ", std::move(installed.error()));
    }
    if (installed && *installed) {
        Log(LogLevel::Warning, "app is already installed");
        return Fail(ErrAppInstalled);
    }
    Log(LogLevel::Warning, "app is not installed");

    // The test on entry and this set are apart, with requests in between: only the caller that
    // turns the flag on may download, so two installs never write the same file.
    if (!m_events.TrySetIsUpdatingApp()) return Fail(ErrAppIsUpdating);
    return installRelease(app);
}

Result<void> Library::UpdateApp(const Uuid& id) {
    if (m_events.IsUpdatingApp()) return Fail(ErrAppIsUpdating);
    auto claimed = claimForInstall(id);
    if (!claimed) return Fail(std::move(claimed.error()));
    const model::AppV2& app = claimed->app;
    Log(LogLevel::Warning, fmt::format("updating app {}", id.String()));

    // Before anything is downloaded; the swap checks again at its end.
    auto paths = m_folder.App(id);
    if (!paths) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(paths.error()));
    if (auto refused = refuseWhileRunning(m_events, app, id, paths->appDir, "update"); !refused) return refused;

    if (!m_events.TrySetIsUpdatingApp()) return Fail(ErrAppIsUpdating);
    return installRelease(app);
}

Result<void> Library::DeleteApp(const Uuid& id) {
    // Never while an install or update of the same application puts its files together.
    const auto operation = beginAppOperation(id);
    if (!operation) return Fail(ErrAppIsUpdating);
    recoverBefore(id);
    auto app = m_catalogue.GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }
    Log(LogLevel::Warning, fmt::format("deleting app {}", id.String()));

    auto installed = isInstalled(*app, id);
    if (!installed) {
        if (!IsNotExist(installed.error())) {
            return LogAndWrap(Ctx(), "failed to check if app is installed: ", std::move(installed.error()));
        }
        Log(LogLevel::Warning, "app is not installed");
        return Fail("app is not installed");
    }

    auto appDir = getAppInstallationDir(id);
    if (!appDir) {
        Log(LogLevel::Warning, fmt::format("failed to get app installation directory: {}", appDir.error().Message()));
        return Fail(Error::Wrap("failed to get app installation directory: ", std::move(appDir.error())));
    }
    // A launch of the application is refused from the start of this removal to its end, so the
    // launcher starts none between this check and the removal.
    if (auto refused = refuseWhileRunning(m_events, *app, id, *appDir, "remove it"); !refused) return refused;
    auto removed = platform::RemoveTree(*appDir);
    if (removed) {
        // A set-aside version that an interrupted update left goes too.
        recoverBefore(id);
        return {};
    }

    Log(LogLevel::Error, fmt::format("failed to remove app directory: {}", removed.error().Message()));
    // The event tells the page to look at the application again; the flag is left as it is. A
    // removal never sets it: it belongs to the install or update of another application that
    // may be downloading meanwhile, and turning it off would let a second download start
    // beside that one.
    m_events.Emit("app-update-completed", Events::AppValues(model::ToOrderedJson(*app), {"failed to remove app directory"}));
    return Fail(Error::Wrap("failed to remove app directory: ", std::move(removed.error())));
}

}  // namespace launcher::app
