// The application library on the Launcher: whether an application is installed and current,
// and installing, updating and removing it in its folder beside the launcher.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/launcher.h"
#include "app/releases.h"
#include "core/path.h"
#include "marker/marker.h"
#include "platform/file.h"
#include "platform/process.h"

namespace launcher::app {

namespace {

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

// Finishes or rolls back what an interrupted install of the application left, so that the
// operation starts from a whole version. A failure is logged; the staging step then starts
// afresh all the same.
void recoverBefore(Launcher& launcher, const Uuid& id) {
    if (auto recovered = launcher.RecoverApp(id); !recovered) {
        launcher.Log(LogLevel::Warning, fmt::format("failed to recover app directory: {}", recovered.error().Message()));
    }
}

// Refuses an update or a removal while a program runs from the application's folder (its
// executable in it, or its working folder): replacing or removing the files under it would
// lose what it writes. `action` completes "close it to ...".
Result<void> refuseWhileRunning(Launcher& launcher, const model::AppV2& app, const Uuid& id, const std::string& appDir,
                                std::string_view action) {
    if (!platform::FolderInUse(appDir)) return {};
    Error running = AppRunningError(app.Name.empty() ? id.String() : app.Name, action);
    launcher.Log(LogLevel::Error, running.Message());
    return Fail(std::move(running));
}

}  // namespace

Result<std::string> Launcher::getAppInstallationDir(const Uuid& id) {
    WaitForRecovery();
    Log(LogLevel::Debug, "getting working directory...");
    auto folder = launcherDir();
    if (!folder) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(folder.error()));
    Log(LogLevel::Debug, fmt::format("working directory: {}", *folder));
    return path::Join({*folder, "apps", id.String()});
}

Result<bool> Launcher::IsAppInstalled(const Uuid& id) {
    // Whether an application is installed is a fact of the disk: when the catalogue fails on
    // the way (its record, or the launcher's record the search asks for), the folder is
    // searched all the same, with the kept record's name.
    auto app = GetAppMetadata(id);
    Result<std::string> executablePath;
    if (!app) {
        if (!catalogue::IsCatalogueFailure(app.error())) {
            return LogAndWrap(Ctx(), "failed to get app metadata: ", std::move(app.error()));
        }
        executablePath = executableWithoutCatalogue(id, "", app.error());
    } else {
        Log(LogLevel::Warning, fmt::format("check if app is installed: {}", *app));
        executablePath = getAppExecutable(app->Name, id);
        if (!executablePath && catalogue::IsCatalogueFailure(executablePath.error())) {
            executablePath = executableWithoutCatalogue(id, app->Name, executablePath.error());
        }
    }
    if (executablePath) return true;
    if (!IsNotExist(executablePath.error())) {
        return LogAndWrap(Ctx(), "failed to get app executable: ", std::move(executablePath.error()));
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

    auto latest = LatestReleaseVersion(Ctx(), app->Releases);
    if (!latest) return Fail(std::move(latest.error()));

    const UpdateAvailability answer =
        latest->GreaterThan(*installed) ? UpdateAvailability::Available : UpdateAvailability::UpToDate;
    SetUpdateAvailability(answer);
    EmitEvent("app-update-available", nlohmann::ordered_json::array({id.String(), answer}));
    return answer;
}

Result<void> Launcher::InstallApp(const Uuid& id) {
    if (GetIsUpdatingApp()) return Fail(ErrAppIsUpdating);
    const auto operation = beginAppOperation(id);
    if (!operation) return Fail(ErrAppIsUpdating);
    recoverBefore(*this, id);

    auto app = installableApp(*this, id);
    if (!app) return Fail(std::move(app.error()));
    Log(LogLevel::Info, fmt::format("installing app {}", id.String()));

    auto installed = IsAppInstalled(id);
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
    if (!TrySetIsUpdatingApp()) return Fail(ErrAppIsUpdating);

    const model::ReleaseV2& release = app->Releases->Entities.front();
    if (release.Archive) return installAppReleaseArchive(*app, release);
    return installAppRelease(*app, release);
}

Result<void> Launcher::UpdateApp(const Uuid& id) {
    if (GetIsUpdatingApp()) return Fail(ErrAppIsUpdating);
    const auto operation = beginAppOperation(id);
    if (!operation) return Fail(ErrAppIsUpdating);
    recoverBefore(*this, id);

    auto app = installableApp(*this, id);
    if (!app) return Fail(std::move(app.error()));
    Log(LogLevel::Warning, fmt::format("updating app {}", id.String()));

    // Before anything is downloaded; the swap checks again at its end.
    auto folder = launcherDir();
    if (!folder) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(folder.error()));
    const std::string appDir = path::Join({*folder, "apps", id.String()});
    if (auto refused = refuseWhileRunning(*this, *app, id, appDir, "update"); !refused) return refused;

    if (!TrySetIsUpdatingApp()) return Fail(ErrAppIsUpdating);

    const model::ReleaseV2& release = app->Releases->Entities.front();
    if (release.Archive) return installAppReleaseArchive(*app, release);
    return installAppRelease(*app, release);
}

Result<void> Launcher::DeleteApp(const Uuid& id) {
    // Never while an install or update of the same application puts its files together.
    const auto operation = beginAppOperation(id);
    if (!operation) return Fail(ErrAppIsUpdating);
    recoverBefore(*this, id);
    auto app = GetAppMetadata(id);
    if (!app) {
        Log(LogLevel::Error, fmt::format("failed to get app metadata: {}", app.error().Message()));
        return Fail(std::move(app.error()));
    }
    Log(LogLevel::Warning, fmt::format("deleting app {}", id.String()));

    auto installed = IsAppInstalled(id);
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
    if (auto refused = refuseWhileRunning(*this, *app, id, *appDir, "remove it"); !refused) return refused;
    auto removed = platform::RemoveTree(*appDir);
    if (removed) {
        // A set-aside version that an interrupted update left goes too.
        recoverBefore(*this, id);
        return {};
    }

    Log(LogLevel::Error, fmt::format("failed to remove app directory: {}", removed.error().Message()));
    // The event tells the page to look at the application again; the flag is left as it is. A
    // removal never sets it: it belongs to the install or update of another application that
    // may be downloading meanwhile, and turning it off would let a second download start
    // beside that one.
    EmitEvent("app-update-completed", appEventValues(model::ToOrderedJson(*app), {"failed to remove app directory"}));
    return Fail(Error::Wrap("failed to remove app directory: ", std::move(removed.error())));
}

}  // namespace launcher::app
