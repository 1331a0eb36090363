// The application library: whether an application is installed and current, installing,
// updating, removing and starting it in its folder beside the launcher. One operation on an
// application at a time (a second is refused with "app is updating"), and none before the
// start-up recovery of what interrupted installs left has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "app/catalogue_access.h"
#include "app/events.h"
#include "app/launcher_folder.h"
#include "app/options.h"
#include "core/error.h"
#include "core/uuid.h"
#include "model/model.h"
#include "platform/system.h"

namespace launcher::app {

class Library {
public:
    // `updateAvailability` is the answer of the latest update check, which the launcher's own
    // check shares.
    Library(Events& events, const LauncherFolder& folder, CatalogueAccess& catalogue, platform::System& system,
            const LauncherOptions& options, std::atomic<UpdateAvailability>& updateAvailability)
        : m_events(events),
          m_folder(folder),
          m_catalogue(catalogue),
          m_system(system),
          m_options(options),
          m_updateAvailability(updateAvailability) {}
    // Waits for the recovery's thread.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // True when an executable of the application is found in its folder. A missing folder
    // answers with the does-not-exist error, any other failure with its own error. When the
    // catalogue fails on the way, the folder is searched all the same with the kept name.
    Result<bool> IsAppInstalled(const Uuid& id);
    // Compares the application's marker with the greatest release in the catalogue, keeps
    // the answer and announces it with "app-update-available".
    Result<UpdateAvailability> CheckForAppUpdates(const Uuid& id);
    // Installs the first release of an application that is not installed yet.
    Result<void> InstallApp(const Uuid& id);
    // Installs the first release over whatever is there.
    Result<void> UpdateApp(const Uuid& id);
    // Removes an installed application's folder.
    Result<void> DeleteApp(const Uuid& id);
    // Starts the application's executable, detached, and returns once it runs.
    Result<void> LaunchApp(const Uuid& id);
    // The two above without the catalogue: the search takes the kept record's name.
    Result<bool> IsAppInstalledLocally(const Uuid& id);
    Result<void> LaunchInstalledApp(const Uuid& id);

    // Finishes or rolls back what an interrupted install or update of the application left
    // (see app/staging.h).
    Result<void> RecoverApp(const Uuid& id);
    // Starts the recovery of every application folder on a thread of its own, once.
    void StartRecovery();
    // Returns once that recovery has ended (starting it first when nothing has yet). Every
    // operation on an application waits for it, so that none meets what an interrupted install
    // left.
    void WaitForRecovery();

private:
    Context& Ctx() const { return m_events.Ctx(); }
    void Log(LogLevel level, const std::string& text) const { m_events.Log(level, text); }

    // Marks one application busy while an install, update or removal of it runs, or while a
    // launch of it starts the program; a second such operation of the same application is
    // refused at once with "app is updating".
    class AppOperation {
    public:
        AppOperation(Library& library, std::string id) : m_library(&library), m_id(std::move(id)) {}
        AppOperation(AppOperation&& other) noexcept
            : m_library(std::exchange(other.m_library, nullptr)), m_id(std::move(other.m_id)) {}
        AppOperation(const AppOperation&) = delete;
        AppOperation& operator=(const AppOperation&) = delete;
        AppOperation& operator=(AppOperation&&) = delete;
        ~AppOperation();

    private:
        Library* m_library;
        std::string m_id;
    };
    std::optional<AppOperation> beginAppOperation(const Uuid& id);
    // A launch marks its application busy while it looks for the program and starts it, so
    // that an update or removal that begins meanwhile finds the program running; while an
    // install, update or removal of it runs, the launch is refused ("app is updating").
    std::optional<AppOperation> beginLaunch(const Uuid& id);

    // What an install and an update both begin with: the application marked busy, what an
    // interrupted run left recovered, and its record, fetched once, with a release to install.
    struct Claimed {
        AppOperation operation;
        model::AppV2 app;
    };
    Result<Claimed> claimForInstall(const Uuid& id);
    // Installs the claimed record's first release (app/install.h); the update flag is on.
    Result<void> installRelease(const model::AppV2& app);
    // Finishes or rolls back what an interrupted run left, logging a failure.
    void recoverBefore(const Uuid& id);

    // The installed check with a record that this operation already fetched: the page hears of
    // it once more ("launcher-app"), as from a fetch.
    Result<bool> isInstalled(const model::AppV2& app, const Uuid& id);
    // The installed check's answer from the search's result.
    Result<bool> installedAnswer(Result<std::string> executablePath);
    Result<std::string> getAppInstallationDir(const Uuid& id);

    // The executable of an application whose record the catalogue gave: the search holds the
    // launcher's record first; when the catalogue fails on the way to it, the disk decides.
    Result<std::string> executableOf(const model::AppV2& app, const Uuid& id);
    Result<std::string> getAppExecutable(const std::string& name, const Uuid& id);
    // getAppExecutable after its launcher record step: never asks the catalogue.
    Result<std::string> findAppExecutable(const std::string& name, const Uuid& id);
    // The executable of an installed application when the catalogue failed (`failure`) on
    // the way to it: found on disk, with `name`, else the kept record's name.
    Result<std::string> executableWithoutCatalogue(const Uuid& id, const std::string& name, const Error& failure);
    Result<void> startApp(const std::string& executable);

    Events& m_events;
    const LauncherFolder& m_folder;
    CatalogueAccess& m_catalogue;
    platform::System& m_system;
    const LauncherOptions& m_options;
    std::atomic<UpdateAvailability>& m_updateAvailability;

    // The start-up recovery of the application folders and the gate that operations on
    // applications wait at until it has ended.
    enum class Recovery { NotStarted, Running, Done };
    std::mutex m_recoveryMutex;
    std::condition_variable m_recoveryEnded;
    Recovery m_recovery = Recovery::NotStarted;
    std::thread m_recoveryThread;

    // The applications that an install, update or removal is working on.
    std::mutex m_busyMutex;
    std::set<std::string> m_busyApps;
};

}  // namespace launcher::app
