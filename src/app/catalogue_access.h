// The launcher's side of the catalogue: the client's requests with the launcher's identity, its
// own log lines and error prefixes, the retries of the launcher's record and the record held
// for the other operations; every good answer kept beside the launcher for offline use
// (app/offline_cache.h), and what the last request said about the catalogue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/events.h"
#include "app/launcher_folder.h"
#include "app/offline_cache.h"
#include "app/options.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "model/model.h"
#include "platform/system.h"

namespace launcher::app {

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

struct CachedLibrary {
    std::optional<model::LauncherV2> launcher;
    model::AppV2List apps;
    Time savedAt;  // when the list (else the launcher's record) was received
};

class CatalogueAccess {
public:
    CatalogueAccess(Events& events, const LauncherFolder& folder, platform::System& system,
                    const LauncherOptions& options)
        : m_events(events), m_folder(folder), m_system(system), m_options(options) {}
    CatalogueAccess(const CatalogueAccess&) = delete;
    CatalogueAccess& operator=(const CatalogueAccess&) = delete;

    // Fetches this launcher's record (up to ten attempts, pausing after each failure), holds it
    // and emits "launcher-metadata".
    Result<model::LauncherV2> GetLauncherMetadata();
    // Fetches one page of this launcher's applications and emits "launcher-apps".
    Result<model::AppV2List> IndexLauncherApps(std::int64_t offset, std::int64_t limit);
    // Fetches one application's record and emits "launcher-app".
    Result<model::AppV2> GetAppMetadata(const Uuid& id);
    // Emits "launcher-app" with a record fetched earlier in the same operation, where the page
    // hears of the record once more without a second request.
    void AnnounceApp(const model::AppV2& app);

    // The held launcher record, taken once: a concurrent failing fetch may empty the field,
    // so callers keep and use the pointer they got. Empty when absent.
    std::shared_ptr<const model::LauncherV2> Metadata() const;

    // ---- Without the catalogue (offline.cpp) ----

    CatalogueStatus Status() const;
    // One request for the launcher's record, without retries or events: true when the catalogue
    // answered it well (the answer is kept).
    bool Probe();
    // Fails with "no cached library" when neither the list nor the launcher's record is kept.
    Result<CachedLibrary> GetCachedLibrary() const;
    // Fails with "no cached app" when the application is neither kept nor in the kept list.
    Result<Cached<model::AppV2>> GetCachedAppMetadata(const Uuid& id) const;
    // The application's name from the cache, or empty.
    std::string CachedAppName(const Uuid& id) const;

private:
    Context& Ctx() const { return m_events.Ctx(); }
    void Log(LogLevel level, const std::string& text) const { m_events.Log(level, text); }
    void setMetadata(std::shared_ptr<const model::LauncherV2> metadata);

    // The cache's side of each request (offline.cpp): a good answer is noted and kept, a
    // failure tells whether the catalogue answered at all.
    std::optional<OfflineCache> offlineCache() const;
    void keepAnswer(const std::function<Result<void>(const OfflineCache&, const Time&)>& save);
    void keepLauncher(const model::LauncherV2& launcher);
    void keepApps(const model::AppV2List& apps);
    void keepApp(const model::AppV2& app);
    void noteCatalogueFailure(const Error& error);
    void noteCatalogueContact(const Time& when);

    Events& m_events;
    const LauncherFolder& m_folder;
    platform::System& m_system;
    const LauncherOptions& m_options;

    // Guards the fields below it that are not atomics.
    mutable std::mutex m_mutex;
    std::shared_ptr<const model::LauncherV2> m_metadata;
    std::optional<Time> m_lastContact;              // the catalogue's last good answer
    std::optional<CatalogueFailure> m_lastFailure;  // why its last request failed, if it did
    std::atomic<int> m_reachable{-1};               // -1 before any request, else 0 or 1

    // One writer of the offline cache at a time.
    std::mutex m_cacheMutex;
};

}  // namespace launcher::app
