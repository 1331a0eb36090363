// The catalogue's requests: the client's results with the launcher's identity, its own log
// lines and error prefixes, the retries of the launcher record and the events.
#include "app/catalogue_access.h"

#include <memory>

namespace launcher::app {

namespace {

constexpr int kMetadataAttempts = 10;

}  // namespace

Result<model::LauncherV2> CatalogueAccess::GetLauncherMetadata() {
    Log(LogLevel::Info, "GetLauncherMetadata");
    const catalogue::ClientOptions& catalogue = m_options.catalogue;
    if (catalogue.launcherId.empty()) {
        Log(LogLevel::Error, catalogue::ErrLauncherIdNotSet.Message());
        return Fail(catalogue::ErrLauncherIdNotSet);
    }
    // A text that does not parse gives the nil UUID, which the client then handles.
    const Uuid id = Uuid::Parse(catalogue.launcherId).value_or(NilUuid);

    Error lastError;
    std::shared_ptr<const model::LauncherV2> fetched;
    for (int attempt = 0; attempt < kMetadataAttempts; ++attempt) {
        // The context is read for each attempt: no lock is held across a request or a pause.
        auto result = catalogue::GetLauncherMetadata(Ctx(), id, catalogue);
        fetched = result ? std::make_shared<const model::LauncherV2>(std::move(*result)) : nullptr;
        setMetadata(fetched);
        if (fetched) {
            keepLauncher(*fetched);
            break;
        }
        noteCatalogueFailure(result.error());
        lastError = std::move(result.error());
        // A plain wait, not cut short by the context: after a cancellation the remaining
        // attempts fail at once and only the pauses remain.
        m_system.Sleep(m_options.retryPause);
    }
    if (!fetched) {
        return LogAndWrap(Ctx(), "failed to get launcher metadata: ", std::move(lastError));
    }

    m_events.Emit("launcher-metadata", nlohmann::ordered_json::array({model::ToOrderedJson(*fetched)}));
    return *fetched;
}

Result<model::AppV2List> CatalogueAccess::IndexLauncherApps(std::int64_t offset, std::int64_t limit) {
    Log(LogLevel::Info, "IndexLauncherApps");
    const catalogue::ClientOptions& catalogue = m_options.catalogue;
    if (catalogue.launcherId.empty()) {
        Log(LogLevel::Error, catalogue::ErrLauncherIdNotSet.Message());
        return Fail(catalogue::ErrLauncherIdNotSet);
    }
    const Uuid id = Uuid::Parse(catalogue.launcherId).value_or(NilUuid);

    auto apps = catalogue::IndexLauncherApps(Ctx(), offset, limit, id, catalogue);
    if (!apps) {
        noteCatalogueFailure(apps.error());
        return LogAndWrap(Ctx(), "failed to index launcher apps: ", std::move(apps.error()));
    }
    // The library shows the first page; that is the one kept for offline use.
    if (offset == 0) {
        keepApps(*apps);
    } else {
        noteCatalogueContact(Now());
    }
    m_events.Emit("launcher-apps", nlohmann::ordered_json::array({model::ToOrderedJson(*apps)}));
    return apps;
}

Result<model::AppV2> CatalogueAccess::GetAppMetadata(const Uuid& id) {
    auto app = catalogue::GetAppMetadata(Ctx(), id, m_options.catalogue);
    if (!app) {
        noteCatalogueFailure(app.error());
        return LogAndWrap(Ctx(), "failed to get app: ", std::move(app.error()));
    }
    keepApp(*app);
    AnnounceApp(*app);
    return app;
}

void CatalogueAccess::AnnounceApp(const model::AppV2& app) {
    m_events.Emit("launcher-app", nlohmann::ordered_json::array({model::ToOrderedJson(app)}));
}

std::shared_ptr<const model::LauncherV2> CatalogueAccess::Metadata() const {
    std::lock_guard lock(m_mutex);
    return m_metadata;
}

void CatalogueAccess::setMetadata(std::shared_ptr<const model::LauncherV2> metadata) {
    std::lock_guard lock(m_mutex);
    m_metadata.swap(metadata);
    // The old record (now in `metadata`) is released after the lock, outside the guard.
}

}  // namespace launcher::app
