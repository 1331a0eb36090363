// The catalogue access without the catalogue: the cache of its last good answers, whether it
// answered at the last request, and the library that the cache alone gives.
#include <utility>

#include <fmt/format.h>

#include "app/catalogue_access.h"
#include "catalogue/client.h"

namespace launcher::app {

std::optional<OfflineCache> CatalogueAccess::offlineCache() const {
    auto folder = m_folder.CacheDir();
    if (!folder) return std::nullopt;
    return OfflineCache(*folder, m_options.catalogue.maxResponseSize);
}

void CatalogueAccess::noteCatalogueContact(const Time& when) {
    std::lock_guard lock(m_mutex);
    m_reachable.store(1);
    m_lastContact = when;
    m_lastFailure.reset();
}

namespace {

// What a failed request tells a player, by the first kind that explains it: a bound that ran
// out or a failed secure connection lie under "no answer", and say more than it.
CatalogueFailure describeFailure(const Error& error) {
    CatalogueFailure failure;
    failure.detail = error.Message();
    if (Is(error, ErrorCode::TimedOut)) {
        failure.kind = "timeout";
        failure.message = "the server did not answer in time";
    } else if (Is(error, ErrorCode::Tls)) {
        failure.kind = "tls";
        failure.message = "the secure connection to the server failed";
    } else if (const Error* status = Find(error, ErrorCode::HttpStatus)) {
        failure.kind = "status";
        failure.message = status->Message();
    } else if (Is(error, ErrorCode::Malformed)) {
        failure.kind = "malformed";
        failure.message = "the server's answer could not be read";
    } else {
        failure.kind = "unreachable";
        failure.message = "the server could not be reached";
    }
    return failure;
}

}  // namespace

void CatalogueAccess::noteCatalogueFailure(const Error& error) {
    // A request never sent (no id, a cancelled context) says nothing about the catalogue.
    if (!catalogue::IsCatalogueFailure(error)) return;
    // Any other failure means the live answer cannot be had, whether the catalogue answered
    // badly or not at all.
    CatalogueFailure failure = describeFailure(error);
    std::lock_guard lock(m_mutex);
    m_reachable.store(0);
    m_lastFailure = std::move(failure);
}

// A failure to keep an answer costs only the offline library: it is logged and the operation
// goes on.
void CatalogueAccess::keepAnswer(const std::function<Result<void>(const OfflineCache&, const Time&)>& save) {
    // The time noted is the one the answer is kept with.
    const Time now = Now();
    noteCatalogueContact(now);
    auto cache = offlineCache();
    if (!cache) return;
    std::lock_guard lock(m_cacheMutex);
    if (auto kept = save(*cache, now); !kept) {
        Log(LogLevel::Warning, fmt::format("failed to cache catalogue answer: {}", kept.error().Message()));
    }
}

void CatalogueAccess::keepLauncher(const model::LauncherV2& launcher) {
    keepAnswer([&](const OfflineCache& cache, const Time& now) { return cache.SaveLauncher(launcher, now); });
}
void CatalogueAccess::keepApps(const model::AppV2List& apps) {
    keepAnswer([&](const OfflineCache& cache, const Time& now) { return cache.SaveApps(apps, now); });
}
void CatalogueAccess::keepApp(const model::AppV2& app) {
    keepAnswer([&](const OfflineCache& cache, const Time& now) { return cache.SaveApp(app, now); });
}

CatalogueStatus CatalogueAccess::Status() const {
    CatalogueStatus status;
    {
        std::lock_guard lock(m_mutex);
        if (const int reachable = m_reachable.load(); reachable >= 0) status.reachable = reachable == 1;
        status.lastContact = m_lastContact;
        if (status.reachable == false) status.failure = m_lastFailure;
    }
    if (auto cache = offlineCache()) {
        auto launcher = cache->LoadLauncher();
        auto apps = cache->LoadApps();
        status.cached = launcher.has_value() || apps.has_value();
        // Before this run's first good answer, the later of the kept ones.
        if (!status.lastContact && status.cached) {
            const bool listIsLater =
                apps && (!launcher || apps->savedAt.UnixSeconds() >= launcher->savedAt.UnixSeconds());
            status.lastContact = listIsLater ? apps->savedAt : launcher->savedAt;
        }
    }
    return status;
}

bool CatalogueAccess::Probe() {
    const Uuid id = Uuid::Parse(m_options.catalogue.launcherId).value_or(NilUuid);
    auto launcher = catalogue::GetLauncherMetadata(Ctx(), id, m_options.catalogue);
    if (!launcher) {
        noteCatalogueFailure(launcher.error());
        return false;
    }
    keepLauncher(*launcher);
    return true;
}

Result<CachedLibrary> CatalogueAccess::GetCachedLibrary() const {
    auto cache = offlineCache();
    if (!cache) return Fail("no cached library");
    auto launcher = cache->LoadLauncher();
    auto apps = cache->LoadApps();
    if (!launcher && !apps) return Fail("no cached library");
    CachedLibrary library;
    if (apps) {
        library.apps = std::move(apps->value);
        library.savedAt = apps->savedAt;
    } else {
        library.savedAt = launcher->savedAt;
    }
    if (launcher) library.launcher = std::move(launcher->value);
    return library;
}

Result<Cached<model::AppV2>> CatalogueAccess::GetCachedAppMetadata(const Uuid& id) const {
    auto cache = offlineCache();
    if (!cache) return Fail("no cached app");
    auto app = cache->LoadApp(id);
    if (!app) return Fail("no cached app");
    return std::move(*app);
}

// The application's name from the cache, or empty. The name only adds a candidate to the
// executable search; without it the id, the generic name and the walk still find the program.
std::string CatalogueAccess::CachedAppName(const Uuid& id) const {
    auto cached = GetCachedAppMetadata(id);
    return cached ? cached->value.Name : std::string();
}

}  // namespace launcher::app
