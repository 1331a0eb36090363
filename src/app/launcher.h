// The one object that the page calls: a façade over the launcher's services, each with one job
// and each in files of its own, that get what they need by reference and call only downwards:
//
//   Events          the context, the events and the two update flags (events.h)
//   LauncherFolder  the launcher's folder, found once, and every path in it (launcher_folder.h)
//   CatalogueAccess the catalogue's requests, the held launcher record, the offline cache and
//                   the catalogue's status (catalogue_access.h, offline.cpp)
//   Library         installed checks, install, update, removal, launch (library.h, install.h,
//                   launch.cpp, executable_lookup.h)
//   SelfUpdate      the launcher's own update and hand-over (self_update.h)
//
// The loopback channels live in instance/; deep links for applications end in LaunchApp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/catalogue_access.h"
#include "app/errors.h"
#include "app/events.h"
#include "app/launcher_folder.h"
#include "app/library.h"
#include "app/offline_cache.h"
#include "app/options.h"
#include "app/self_update.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "instance/channels.h"
#include "model/model.h"
#include "platform/system.h"

namespace launcher::app {

class Launcher {
public:
    explicit Launcher(platform::System& system, LauncherOptions options = {});
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // ---- Start-up, events and small queries ----

    // The shell's start-up callback: keeps the context that events, log lines and requests go
    // through. Until it has run, events go nowhere and log lines go to the process's log.
    void OnStartup(Context& ctx);

    // Records `name` as the last event, then sends it with its values (a JSON array, one
    // element per value) to the page. Concurrent emits are ordered, and LastEvent always
    // names the one the page received last. Records among the values go in their ordered
    // form (model::ToOrderedJson), so that the page gets their keys in field order.
    void EmitEvent(const std::string& name, nlohmann::ordered_json values = nlohmann::ordered_json::array()) {
        m_events.Emit(name, std::move(values));
    }
    // The same after setting IsUpdatingApp, or IsUpdatingLauncher, to `updating`.
    void SetAppUpdateStatus(bool updating, const std::string& name,
                            nlohmann::ordered_json values = nlohmann::ordered_json::array()) {
        m_events.SetAppUpdateStatus(updating, name, std::move(values));
    }
    void SetLauncherUpdateStatus(bool updating, const std::string& name,
                                 nlohmann::ordered_json values = nlohmann::ordered_json::array()) {
        m_events.SetLauncherUpdateStatus(updating, name, std::move(values));
    }

    bool GetIsUpdatingApp() const { return m_events.IsUpdatingApp(); }
    // Never fails; the result has the page's (value, error) shape.
    Result<std::string> GetLastEvent() const { return m_events.LastEvent(); }

    // Opens an http or https URL in the user's browser. Anything else is refused: the
    // desktop's handler would also open local files and other programs' schemes.
    Result<void> OpenUrl(const std::string& url);

    // ---- Catalogue ----

    // Fetches this launcher's record (up to ten attempts, pausing after each failure), keeps it
    // in Metadata and emits "launcher-metadata".
    Result<model::LauncherV2> GetLauncherMetadata() { return m_catalogue.GetLauncherMetadata(); }
    // Fetches one page of this launcher's applications and emits "launcher-apps".
    Result<model::AppV2List> IndexLauncherApps(std::int64_t offset, std::int64_t limit) {
        return m_catalogue.IndexLauncherApps(offset, limit);
    }
    // Fetches one application's record and emits "launcher-app".
    Result<model::AppV2> GetAppMetadata(const Uuid& id) { return m_catalogue.GetAppMetadata(id); }

    // ---- Single instance and game clients ----

    // Listener loops on the two loopback ports; OnStartup starts each on a thread of its own.
    // Each returns at once, after logging, when its port cannot be bound.
    void StartFirstInstance() { m_channels->StartFirstInstance(); }
    void StartGameClientListener() { m_channels->StartGameClientListener(); }
    // Closes both listeners and returns once they are closed: the window has gone, and a
    // launcher started from now on must not hand its link to this one.
    void StopChannels();

    // ---- Self-update ----

    // Compares the launcher's own marker with the greatest release of its record and
    // announces the answer with "launcher-update-available".
    Result<UpdateAvailability> CheckForUpdates() { return m_selfUpdate.CheckForUpdates(); }
    // Either cleans up after an earlier update and answers "no update available", or
    // downloads the first release's launcher, hands over to the updater and ends the process.
    Result<void> UpdateLauncher() { return m_selfUpdate.UpdateLauncher(); }

    // ---- Application library ----

    // True when an executable of the application is found in its folder. A missing folder
    // answers with the does-not-exist error, any other failure with its own error.
    Result<bool> IsAppInstalled(const Uuid& id) { return m_library.IsAppInstalled(id); }
    // Compares the application's marker with the greatest release in the catalogue, keeps
    // the answer and announces it with "app-update-available".
    Result<UpdateAvailability> CheckForAppUpdates(const Uuid& id) { return m_library.CheckForAppUpdates(id); }
    // Installs the first release of an application that is not installed yet.
    Result<void> InstallApp(const Uuid& id) { return m_library.InstallApp(id); }
    // Installs the first release over whatever is there.
    Result<void> UpdateApp(const Uuid& id) { return m_library.UpdateApp(id); }
    // Removes an installed application's folder.
    Result<void> DeleteApp(const Uuid& id) { return m_library.DeleteApp(id); }
    // Starts the application's executable, detached, and returns once it runs.
    Result<void> LaunchApp(const Uuid& id) { return m_library.LaunchApp(id); }

    // ---- Without the catalogue ----
    //
    // Every good catalogue answer above is also kept in a small cache beside the launcher
    // (app/offline_cache.h). The operations below never ask the catalogue, so that a player
    // without a network can still see the library and start what is installed; the catalogue
    // operations above keep their results.

    using CatalogueFailure = app::CatalogueFailure;
    using CatalogueStatus = app::CatalogueStatus;
    using CachedLibrary = app::CachedLibrary;
    CatalogueStatus GetCatalogueStatus() const { return m_catalogue.Status(); }
    // One request for the launcher's record, without retries or events: true when the catalogue
    // answered it well (the answer is kept).
    bool ProbeCatalogue() { return m_catalogue.Probe(); }
    // Fails with "no cached library" when neither the list nor the launcher's record is kept.
    Result<CachedLibrary> GetCachedLibrary() const { return m_catalogue.GetCachedLibrary(); }
    // Fails with "no cached app" when the application is neither kept nor in the kept list.
    Result<Cached<model::AppV2>> GetCachedAppMetadata(const Uuid& id) const {
        return m_catalogue.GetCachedAppMetadata(id);
    }
    // Whether an executable of the application is in its folder: false when there is none.
    // IsAppInstalled and LaunchApp fall back on this search, with the kept record's name, when
    // the catalogue fails: whether an application is installed is a fact of the disk.
    Result<bool> IsAppInstalledLocally(const Uuid& id) { return m_library.IsAppInstalledLocally(id); }
    // Starts the installed application as LaunchApp does, with its name from the cache.
    Result<void> LaunchInstalledApp(const Uuid& id) { return m_library.LaunchInstalledApp(id); }

    // ---- Shared state for the launcher's other operations ----

    // The held launcher record, taken once: a concurrent failing fetch may empty the field,
    // so callers keep and use the pointer they got. Empty when absent.
    std::shared_ptr<const model::LauncherV2> Metadata() const { return m_catalogue.Metadata(); }
    UpdateAvailability GetUpdateAvailability() const { return m_updateAvailability.load(); }
    void SetUpdateAvailability(UpdateAvailability value) { m_updateAvailability.store(value); }
    bool IsUpdatingLauncher() const { return m_events.IsUpdatingLauncher(); }
    // Sets IsUpdatingApp only when it was false; true when this call set it. A check followed
    // by a separate set would let two installs start together.
    bool TrySetIsUpdatingApp() { return m_events.TrySetIsUpdatingApp(); }
    // Finishes or rolls back what an interrupted install or update of the application left
    // (see app/staging.h).
    Result<void> RecoverApp(const Uuid& id) { return m_library.RecoverApp(id); }
    // Returns once the recovery of every application folder that OnStartup starts on a thread
    // of its own has ended (starting it first when nothing has yet). Every operation on an
    // application (install, update, removal, launch, the installed and update checks) waits
    // for it, so that none meets what an interrupted install left.
    void WaitForRecovery() { m_library.WaitForRecovery(); }
    // The launcher's status block (nothing changes it after start-up).
    model::Status StatusBlock() const { return m_status; }

    // The context given to OnStartup, or a stand-in before it: events are dropped, log lines
    // go to the process's log and requests are never cancelled.
    Context& Ctx() const { return m_events.Ctx(); }
    void Log(LogLevel level, const std::string& text) const { m_events.Log(level, text); }

    platform::System& System() const { return m_system; }
    const LauncherOptions& Options() const { return m_options; }

private:
    // Where the single-instance listener, the game-client listener and the deep link of the
    // command line start; called by OnStartup once the context is stored.
    void startInstanceServices();

    platform::System& m_system;
    const LauncherOptions m_options;
    const model::Status m_status{};
    // The answer of the latest update check, of the launcher or of an application.
    std::atomic<UpdateAvailability> m_updateAvailability{UpdateAvailability::Unknown};

    // The services, each made from those above it.
    Events m_events;
    const LauncherFolder m_folder;
    CatalogueAccess m_catalogue;
    Library m_library;
    SelfUpdate m_selfUpdate;

    // The two loopback channels; deep links for applications end in LaunchApp. The listener
    // threads are joined when the object goes (in the launcher, only at process end).
    std::unique_ptr<instance::Channels> m_channels;
    std::mutex m_servicesMutex;  // guards the listener threads' start and end
    std::thread m_instanceThread;
    std::thread m_gameClientThread;
    std::thread m_handOverThread;
};

}  // namespace launcher::app
