// The one object that holds the running launcher's state and that the page calls: its
// fields, the events it emits, and its operations. Each group of operations has a file of its
// own: catalogue.cpp, library.cpp with install.cpp and executable_lookup.cpp, self_update.cpp;
// the loopback channels live in instance/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/client.h"
#include "core/context.h"
#include "app/errors.h"
#include "app/offline_cache.h"
#include "app/staging.h"
#include "handover/record.h"
#include "instance/channels.h"
#include "config/config.h"
#include "core/error.h"
#include "core/semver.h"
#include "core/time.h"
#include "core/uuid.h"
#include "net/download.h"
#include "model/model.h"
#include "platform/system.h"

namespace launcher::app {

// Result of the latest update check; the page uses the same numbers.
enum class UpdateAvailability : int {
    Unknown = -1,  // no check has finished yet, or the check failed
    UpToDate = 0,
    Available = 1,
};

// So that an UpdateAvailability goes to the page as its bare number.
inline void to_json(nlohmann::json& json, UpdateAvailability value) { json = static_cast<int>(value); }
inline void to_json(nlohmann::ordered_json& json, UpdateAvailability value) { json = static_cast<int>(value); }

// What differs between the shipped launcher and a test: the defaults are the launcher's own
// values and the build settings.
struct LauncherOptions {
    // Pause after each failed attempt to fetch the launcher's record (taken with System::Sleep).
    std::chrono::milliseconds retryPause{1000};
    // The wait before an application download that broke off is asked for again (doubled
    // before each further attempt).
    std::chrono::milliseconds downloadRetryDelay{500};
    // How long a download's body may bring nothing before it counts as broken off.
    std::chrono::milliseconds downloadStallTimeout = net::DownloadStallTimeout;
    // Loopback ports of the single-instance channel and of the game-client link.
    int instancePort = instance::InstancePort;
    int gameClientPort = instance::GameClientPort;
    // The catalogue's address, the launcher's id and the extra trust anchors.
    catalogue::ClientOptions catalogue;
    // The command line after the program path (its first element is a deep link).
    std::vector<std::string> args;
    // Reads a file of the executable's embedded tree ("updater/bin/updater.exe").
    std::function<Result<std::string_view>(const std::string& name)> embeddedFile;
    // How long the updater waits for the new launcher to confirm the hand-over.
    std::chrono::milliseconds handOverTimeout{20000};
    // Whether the updater writes its detail lines (the third argument of its command line).
    std::string logging = config::Logging;
};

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
    void EmitEvent(const std::string& name, nlohmann::ordered_json values = nlohmann::ordered_json::array());
    // The same after setting IsUpdatingApp, or IsUpdatingLauncher, to `updating`.
    void SetAppUpdateStatus(bool updating, const std::string& name,
                            nlohmann::ordered_json values = nlohmann::ordered_json::array());
    void SetLauncherUpdateStatus(bool updating, const std::string& name,
                                 nlohmann::ordered_json values = nlohmann::ordered_json::array());

    bool GetIsUpdatingApp() const;
    // Never fails; the result has the page's (value, error) shape.
    Result<std::string> GetLastEvent() const;

    // Opens an http or https URL in the user's browser. Anything else is refused: the
    // desktop's handler would also open local files and other programs' schemes.
    Result<void> OpenUrl(const std::string& url);

    // ---- Catalogue ----

    // Fetches this launcher's record (up to ten attempts, pausing after each failure), keeps it
    // in Metadata and emits "launcher-metadata".
    Result<model::LauncherV2> GetLauncherMetadata();
    // Fetches one page of this launcher's applications and emits "launcher-apps".
    Result<model::AppV2List> IndexLauncherApps(std::int64_t offset, std::int64_t limit);
    // Fetches one application's record and emits "launcher-app".
    Result<model::AppV2> GetAppMetadata(const Uuid& id);

    // ---- Single instance and game clients ----

    // Listener loops on the two loopback ports; OnStartup starts each on a thread of its own.
    // Each returns at once, after logging, when its port cannot be bound.
    void StartFirstInstance();
    void StartGameClientListener();
    // Closes both listeners and returns once they are closed: the window has gone, and a
    // launcher started from now on must not hand its link to this one.
    void StopChannels();

    // ---- Self-update ----

    // Compares the launcher's own marker with the greatest release of its record and
    // announces the answer with "launcher-update-available".
    Result<UpdateAvailability> CheckForUpdates();
    // Either cleans up after an earlier update and answers "no update available", or
    // downloads the first release's launcher, hands over to the updater and ends the process.
    Result<void> UpdateLauncher();

    // ---- Application library ----

    // True when an executable of the application is found in its folder. A missing folder
    // answers with the does-not-exist error, any other failure with its own error.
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

    // ---- Without the catalogue (offline.cpp) ----
    //
    // Every good catalogue answer above is also kept in a small cache beside the launcher
    // (app/offline_cache.h). The operations below never ask the catalogue, so that a player
    // without a network can still see the library and start what is installed; the catalogue
    // operations above keep their results.

    // Why the catalogue's last request did not give its answer.
    struct CatalogueFailure {
        // "unreachable" (no answer), "timeout", "tls", "status" (a failure status) or
        // "malformed" (an answer that cannot be decoded).
        std::string kind;
        std::string message;  // for a player: "the server answered 503"
        std::string detail;   // the request's whole error text
    };
    struct CatalogueStatus {
        // Whether the last request gave its answer (any failure of the catalogue counts as
        // no); empty before the first one.
        std::optional<bool> reachable;
        std::optional<Time> lastContact;  // the last good answer, of this run or else the cache's
        bool cached = false;              // a library can be built from the cache
        std::optional<CatalogueFailure> failure;  // set while reachable is false
    };
    CatalogueStatus GetCatalogueStatus() const;
    // One request for the launcher's record, without retries or events: true when the catalogue
    // answered it well (the answer is kept).
    bool ProbeCatalogue();
    struct CachedLibrary {
        std::optional<model::LauncherV2> launcher;
        model::AppV2List apps;
        Time savedAt;  // when the list (else the launcher's record) was received
    };
    // Fails with "no cached library" when neither the list nor the launcher's record is kept.
    Result<CachedLibrary> GetCachedLibrary() const;
    // Fails with "no cached app" when the application is neither kept nor in the kept list.
    Result<Cached<model::AppV2>> GetCachedAppMetadata(const Uuid& id) const;
    // Whether an executable of the application is in its folder: false when there is none.
    // IsAppInstalled and LaunchApp fall back on this search, with the kept record's name, when
    // the catalogue fails: whether an application is installed is a fact of the disk.
    Result<bool> IsAppInstalledLocally(const Uuid& id);
    // Starts the installed application as LaunchApp does, with its name from the cache.
    Result<void> LaunchInstalledApp(const Uuid& id);

    // ---- Shared state for the launcher's other operations ----

    // The held launcher record, taken once: a concurrent failing fetch may empty the field,
    // so callers keep and use the pointer they got. Empty when absent.
    std::shared_ptr<const model::LauncherV2> Metadata() const;
    UpdateAvailability GetUpdateAvailability() const { return m_updateAvailability.load(); }
    void SetUpdateAvailability(UpdateAvailability value) { m_updateAvailability.store(value); }
    bool IsUpdatingLauncher() const { return m_isUpdatingLauncher.load(); }
    // Sets IsUpdatingApp only when it was false; true when this call set it. A check followed
    // by a separate set would let two installs start together.
    bool TrySetIsUpdatingApp();
    // Finishes or rolls back what an interrupted install or update of the application left
    // (see app/staging.h).
    Result<void> RecoverApp(const Uuid& id);
    // Returns once the recovery of every application folder that OnStartup starts on a thread
    // of its own has ended (starting it first when nothing has yet). Every operation on an
    // application (install, update, removal, launch, the installed and update checks) waits
    // for it, so that none meets what an interrupted install left.
    void WaitForRecovery();
    // The launcher's status block (nothing changes it after start-up).
    model::Status StatusBlock() const;

    // The context given to OnStartup, or a stand-in before it: events are dropped, log lines
    // go to the process's log and requests are never cancelled.
    Context& Ctx() const;
    void Log(LogLevel level, const std::string& text) const { Ctx().Log(level, text); }

    platform::System& System() const { return m_system; }
    const LauncherOptions& Options() const { return m_options; }

private:
    void setMetadata(std::shared_ptr<const model::LauncherV2> metadata);
    // Where the single-instance listener, the game-client listener and the deep link of the
    // command line start; called by OnStartup once the context is stored.
    void startInstanceServices();
    // Starts the recovery of every application folder on a thread of its own, once.
    void startRecovery();

    // The folder of the running executable, where "apps", ".tmp" and the launcher's marker live.
    Result<std::string> launcherDir() const;

    // The self-update's steps (self_update.cpp).
    struct LauncherRelease {
        std::shared_ptr<const model::LauncherV2> metadata;  // keeps `file` alive
        const model::File* file;
        Semver version;
    };
    // Removes what an earlier update left beside a current launcher.
    Result<void> cleanUpAfterSelfUpdate();
    // The first release of the held record and its launcher file for this platform.
    Result<LauncherRelease> pickLauncherRelease();
    // Downloads and checks the new launcher into the download folder; returns its path.
    Result<std::string> downloadNewLauncher(const model::File& file);
    // Writes out the updater, starts it on the new launcher and marks the new version.
    Result<void> handOverToUpdater(const std::string& newLauncher, const model::File& file, const Semver& version);
    // At start-up: confirms a hand-over to this launcher, finishes one whose updater was ended,
    // or remembers one that was rolled back (see handover/record.h).
    void resumeHandOver();
    // Whether the executable in place is the hand-over's new one, by its size and digest.
    bool isHandOverExecutable(const std::string& exe, const handover::Record& record) const;
    bool handOverUnderWay() const;

    // The application library's steps (library.cpp, install.cpp, executable_lookup.cpp).
    struct InstallFailure;
    struct InstallPaths {
        std::string download;  // the download file or folder under ".tmp"
        std::string appDir;    // the application's folder under "apps"
        AppFolders folders;    // the live, staging and set-aside folders of the transaction
    };
    // Marks one application busy while an install, update or removal of it runs, or while a
    // launch of it starts the program; a second such operation of the same application is
    // refused at once with "app is updating".
    class AppOperation {
    public:
        AppOperation(Launcher& launcher, std::string id) : m_launcher(&launcher), m_id(std::move(id)) {}
        AppOperation(AppOperation&& other) noexcept : m_launcher(std::exchange(other.m_launcher, nullptr)), m_id(std::move(other.m_id)) {}
        AppOperation(const AppOperation&) = delete;
        AppOperation& operator=(const AppOperation&) = delete;
        AppOperation& operator=(AppOperation&&) = delete;
        ~AppOperation();

    private:
        Launcher* m_launcher;
        std::string m_id;
    };
    std::optional<AppOperation> beginAppOperation(const Uuid& id);

    // The "app-update-progress" events of one install: the record is encoded once, and each
    // report is recorded as the last event and sent like any other event.
    class ProgressEvents {
    public:
        ProgressEvents(Launcher& launcher, const model::AppV2& app);
        void Send(std::uint64_t current, std::uint64_t total);

    private:
        Launcher& m_launcher;
        std::unique_ptr<CountStream> m_stream;
    };

    // The values of an event about one application: its record first, then the rest.
    static nlohmann::ordered_json appEventValues(const nlohmann::ordered_json& app,
                                                 std::initializer_list<nlohmann::ordered_json> rest = {});
    InstallFailure failedStep(std::string text, Error cause) const;
    // Ends a failed install: its download (when given) is removed, the flag cleared and
    // "app-update-failed" emitted.
    Result<void> endInstall(const nlohmann::ordered_json& appJson, InstallFailure failure,
                            const std::string& download = {});
    std::expected<InstallPaths, InstallFailure> installPaths(const Uuid& id);
    Result<void> downloadReleaseFile(const std::string& target, const model::File& file,
                                     net::DownloadProgressTracker& tracker);
    Result<void> downloadReleaseFiles(ProgressEvents& progress, const std::vector<model::File>& files,
                                      const std::string& downloadPath);
    Result<void> moveReleaseFiles(const std::vector<model::File>& files, const InstallPaths& paths);
    std::expected<void, InstallFailure> markInstalledVersion(const InstallPaths& paths, const model::ReleaseV2& release);
    // Puts the staged version in place; a failure drops the staging folder. While a program runs
    // from the live folder it fails with "<name> is running: close it to update".
    std::expected<void, InstallFailure> stageAndCommit(const model::AppV2& app, const InstallPaths& paths,
                                                       const char* failureText,
                                                       const std::function<Result<void>(const std::string& staging)>& fill,
                                                       const model::ReleaseV2& release);
    Result<void> finishInstall(const nlohmann::ordered_json& appJson, const std::string& downloadPath);
    Result<std::string> getAppInstallationDir(const Uuid& id);
    Result<void> installAppReleaseArchive(model::AppV2 app, model::ReleaseV2 release);
    Result<void> installAppRelease(model::AppV2 app, model::ReleaseV2 release);
    Result<std::string> getAppExecutable(const std::string& name, const Uuid& id);
    // getAppExecutable after its launcher record step: never asks the catalogue.
    Result<std::string> findAppExecutable(const std::string& name, const Uuid& id);
    // A launch marks its application busy while it looks for the program and starts it, so
    // that an update or removal that begins meanwhile finds the program running; while an
    // install, update or removal of it runs, the launch is refused ("app is updating").
    std::optional<AppOperation> beginLaunch(const Uuid& id);
    Result<void> startApp(const std::string& executable);

    // The cache's side of each catalogue request (offline.cpp): a good answer is noted and kept,
    // a failure tells whether the catalogue answered at all.
    std::optional<OfflineCache> offlineCache() const;
    void keepAnswer(const std::function<Result<void>(const OfflineCache&, const Time&)>& save);
    void keepLauncher(const model::LauncherV2& launcher);
    void keepApps(const model::AppV2List& apps);
    void keepApp(const model::AppV2& app);
    void noteCatalogueFailure(const Error& error);
    // The executable of an installed application when the catalogue failed (`failure`) on
    // the way to it: found on disk, with `name`, else the kept record's name.
    Result<std::string> executableWithoutCatalogue(const Uuid& id, const std::string& name, const Error& failure);
    void noteCatalogueContact(const Time& when);
    std::string cachedAppName(const Uuid& id) const;
    Result<std::string> getAppExecutableById(const std::string& appDir, const Uuid& id);
    Result<std::string> getAppExecutableByName(const std::string& appDir, const std::string& name);
    Result<std::string> getAppExecutableByGenericName(const std::string& appDir);

    platform::System& m_system;
    const LauncherOptions m_options;
    // The two loopback channels; deep links for applications end in LaunchApp. The listener
    // threads are joined when the object goes (in the launcher, only at process end).
    std::unique_ptr<instance::Channels> m_channels;
    std::mutex m_servicesMutex;  // guards the two listener threads' start and end
    std::thread m_instanceThread;
    std::thread m_gameClientThread;
    std::thread m_handOverThread;

    // The start-up recovery of the application folders and the gate that operations on
    // applications wait at until it has ended.
    enum class Recovery { NotStarted, Running, Done };
    std::mutex m_recoveryMutex;
    std::condition_variable m_recoveryEnded;
    Recovery m_recovery = Recovery::NotStarted;
    std::thread m_recoveryThread;

    // Guards the fields below it that are not atomics.
    mutable std::mutex m_mutex;
    Context* m_ctx = nullptr;
    std::shared_ptr<const model::LauncherV2> m_metadata;
    std::string m_lastEvent;
    model::Status m_status;
    std::optional<handover::Record> m_failedUpdate;  // a rolled-back hand-over, reported once
    std::optional<Time> m_lastContact;               // the catalogue's last good answer
    std::optional<CatalogueFailure> m_lastFailure;   // why its last request failed, if it did

    std::atomic<UpdateAvailability> m_updateAvailability{UpdateAvailability::Unknown};
    std::atomic<bool> m_isUpdatingLauncher{false};
    std::atomic<bool> m_isUpdatingApp{false};
    std::atomic<int> m_catalogueReachable{-1};  // -1 before any request, else 0 or 1

    // One writer of the offline cache at a time.
    std::mutex m_cacheMutex;

    // The applications that an install, update or removal is working on.
    std::mutex m_busyMutex;
    std::set<std::string> m_busyApps;

    // Held while an event's name is recorded and the event handed to the context, so the two
    // happen in the same order for every thread. Recursive, because a context may answer an
    // event by emitting another on the same thread.
    std::recursive_mutex m_emitMutex;
};

}  // namespace launcher::app
