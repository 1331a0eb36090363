// The launcher's own update: the check against the catalogue's releases of this launcher, the
// download of the new launcher, the hand-over to the updater program that the executable
// carries inside itself, and at start-up the end of a hand-over to or from this launcher.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/catalogue_access.h"
#include "app/events.h"
#include "app/launcher_folder.h"
#include "app/options.h"
#include "core/error.h"
#include "core/semver.h"
#include "handover/record.h"
#include "model/model.h"
#include "platform/system.h"

namespace launcher::app {

class SelfUpdate {
public:
    // `updateAvailability` is the answer of the latest update check, which the application
    // library's check shares.
    SelfUpdate(Events& events, const LauncherFolder& folder, CatalogueAccess& catalogue, platform::System& system,
               const LauncherOptions& options, std::atomic<UpdateAvailability>& updateAvailability)
        : m_events(events),
          m_folder(folder),
          m_catalogue(catalogue),
          m_system(system),
          m_options(options),
          m_updateAvailability(updateAvailability) {}
    SelfUpdate(const SelfUpdate&) = delete;
    SelfUpdate& operator=(const SelfUpdate&) = delete;

    // Compares the launcher's own marker with the greatest release of its record and
    // announces the answer with "launcher-update-available".
    Result<UpdateAvailability> CheckForUpdates();
    // Either cleans up after an earlier update and answers "no update available", or
    // downloads the first release's launcher, hands over to the updater and ends the process.
    Result<void> UpdateLauncher();
    // At start-up: confirms a hand-over to this launcher, finishes one whose updater was ended,
    // or remembers one that was rolled back (see handover/record.h).
    void ResumeHandOver();

private:
    Context& Ctx() const { return m_events.Ctx(); }
    void Log(LogLevel level, const std::string& text) const { m_events.Log(level, text); }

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
    // The two ends of a trusted hand-over record at start-up, by which executable is in place:
    // the old one (the update failed or never swapped) or the new one (it confirms).
    void endHandOverOnOldLauncher(const std::string& folder, handover::Record record, bool updaterRuns);
    void finishHandOverOnNewLauncher(const std::string& folder, const std::string& exe, handover::Record record,
                                     bool updaterRuns);
    // Whether the executable in place is the hand-over's new one, by its size and digest.
    bool isHandOverExecutable(const std::string& exe, const handover::Record& record) const;
    bool handOverUnderWay() const;

    Events& m_events;
    const LauncherFolder& m_folder;
    CatalogueAccess& m_catalogue;
    platform::System& m_system;
    const LauncherOptions& m_options;
    std::atomic<UpdateAvailability>& m_updateAvailability;

    std::mutex m_mutex;
    std::optional<handover::Record> m_failedUpdate;  // a rolled-back hand-over, reported once
};

}  // namespace launcher::app
