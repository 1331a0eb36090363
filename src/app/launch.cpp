// Finding an installed application's program and starting it: with the catalogue's record
// when there is one, else with what this machine keeps.
#include <string>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/executable_lookup.h"
#include "app/library.h"
#include "catalogue/client.h"
#include "core/path.h"
#include "platform/file.h"

namespace launcher::app {

Result<std::string> Library::executableOf(const model::AppV2& app, const Uuid& id) {
    auto executablePath = getAppExecutable(app.Name, id);
    if (!executablePath && catalogue::IsCatalogueFailure(executablePath.error())) {
        executablePath = executableWithoutCatalogue(id, app.Name, executablePath.error());
    }
    return executablePath;
}

Result<std::string> Library::getAppExecutable(const std::string& name, const Uuid& id) {
    if (!m_catalogue.Metadata()) {
        auto metadata = m_catalogue.GetLauncherMetadata();
        if (!metadata) {
            Log(LogLevel::Error, fmt::format("failed to get launcher metadata: {}", metadata.error().Message()));
            return Fail(std::move(metadata.error()));
        }
    }
    return findAppExecutable(name, id);
}

Result<std::string> Library::findAppExecutable(const std::string& name, const Uuid& id) {
    WaitForRecovery();
    auto paths = m_folder.App(id);
    if (!paths) return LogAndWrap(Ctx(), "failed to get executable path: ", std::move(paths.error()));
    return FindAppExecutable(m_events, paths->appDir, name, id);
}

Result<std::string> Library::executableWithoutCatalogue(const Uuid& id, const std::string& name, const Error& failure) {
    Log(LogLevel::Warning, fmt::format("the catalogue failed, looking for the app on disk: {}", failure.Message()));
    return findAppExecutable(name.empty() ? m_catalogue.CachedAppName(id) : name, id);
}

Result<void> Library::LaunchApp(const Uuid& id) {
    // An installed application starts without the catalogue: when it fails on the way, the
    // program is looked for on disk with the kept record's name.
    auto app = m_catalogue.GetAppMetadata(id);
    // The application stays busy while its program is looked for and started: an update or a
    // removal waits, and a launch during one of them is refused.
    const auto launching = beginLaunch(id);
    if (!launching) return Fail(ErrAppIsUpdating);
    Result<std::string> executablePath;
    if (!app) {
        if (!catalogue::IsCatalogueFailure(app.error())) {
            return LogAndWrap(Ctx(), "failed to get app metadata: ", std::move(app.error()));
        }
        executablePath = executableWithoutCatalogue(id, "", app.error());
    } else {
        executablePath = executableOf(*app, id);
    }
    if (!executablePath) {
        return LogAndWrap(Ctx(), "failed to get app executable: ", std::move(executablePath.error()));
    }
    return startApp(*executablePath);
}

Result<bool> Library::IsAppInstalledLocally(const Uuid& id) {
    auto executable = findAppExecutable(m_catalogue.CachedAppName(id), id);
    if (executable) return true;
    if (IsNotExist(executable.error())) return false;
    return LogAndWrap(Ctx(), "failed to get app executable: ", std::move(executable.error()));
}

Result<void> Library::LaunchInstalledApp(const Uuid& id) {
    const auto launching = beginLaunch(id);
    if (!launching) return Fail(ErrAppIsUpdating);
    auto executable = findAppExecutable(m_catalogue.CachedAppName(id), id);
    if (!executable) return LogAndWrap(Ctx(), "failed to get app executable: ", std::move(executable.error()));
    return startApp(*executable);
}

std::optional<Library::AppOperation> Library::beginLaunch(const Uuid& id) {
    auto operation = beginAppOperation(id);
    if (!operation) Log(LogLevel::Error, ErrAppIsUpdating.Message());
    return operation;
}

Result<void> Library::startApp(const std::string& executable) {
    auto failStart = [&](Error err) -> Result<void> {
        return LogAndWrap(Ctx(), "failed to start app: ", std::move(err));
    };
    // Archives made on Windows carry no execute bits; the program found must still start.
    auto info = platform::Stat(executable);
    if (!info) return failStart(std::move(info.error()));
    if ((info->permissions & 0100) == 0) {
        if (auto set = platform::SetPermissions(executable, info->permissions | 0100); !set) {
            return failStart(std::move(set.error()));
        }
    }

    // Detached in a session of its own, standard streams on the null device, the launcher's
    // environment, and reaped by the platform layer so that no zombie is left. Not hidden: a
    // game's first window shows, and a console program gets its console.
    const platform::StartOptions options{
        .workingDir = path::Dir(executable), .hidden = false, .nullStreams = true, .environment = {}};
    auto started = m_system.StartProcess(executable, {}, options);
    if (!started) return failStart(std::move(started.error()));
    return {};
}

}  // namespace launcher::app
