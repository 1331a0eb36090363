#include "shell/operations.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "model/model.h"
#include "platform/system.h"
#include "shell/context.h"
#include "shell/embedded_files.h"

namespace launcher::shell {

namespace {

// A page call's answer: the operation's first result as JSON, or its error. A record goes in
// its ordered form, so that the page reads its keys in field order.
template <typename T>
Result<Json> answer(Result<T> result) {
    if (!result) return Fail(std::move(result.error()));
    if constexpr (std::is_same_v<T, app::UpdateAvailability>) {
        return Json(static_cast<int>(*result));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return Json(*result);
    } else {
        return model::ToOrderedJson(*result);
    }
}

Result<Json> answer(Result<void> result) {
    if (!result) return Fail(std::move(result.error()));
    return Json(nullptr);
}

// The self-update's answer, as an outcome the page reads by its field: {"upToDate": true} when
// the launcher is current (the operation's "no update available"), {"upToDate": false} after
// the hand-over, which ends the process before the page could read it. Every other error
// rejects the call with its text.
Result<Json> launcherUpdate(Result<void> result) {
    if (!result) {
        if (Is(result.error(), app::ErrNoUpdateAvailable)) return Json{{"upToDate", true}};
        return Fail(std::move(result.error()));
    }
    return Json{{"upToDate", false}};
}

// A kept answer's time and age in whole seconds, for the page's "last contact" line.
void addAge(Json& json, const Time& savedAt) {
    json["savedAt"] = savedAt.Rfc3339();
    json["age"] = std::max<std::int64_t>(0, app::Now().UnixSeconds() - savedAt.UnixSeconds());
}

Json catalogueStatus(const app::Launcher::CatalogueStatus& status) {
    Json json = Json::object();
    json["reachable"] = status.reachable ? Json(*status.reachable) : Json(nullptr);
    json["lastContact"] = status.lastContact ? Json(status.lastContact->Rfc3339()) : Json(nullptr);
    json["cached"] = status.cached;
    // Why the last request failed: its kind, a message for a player and the whole error text.
    json["failure"] = status.failure ? Json{{"kind", status.failure->kind},
                                            {"message", status.failure->message},
                                            {"detail", status.failure->detail}}
                                     : Json(nullptr);
    return json;
}

Result<Json> cachedLibrary(Result<app::Launcher::CachedLibrary> library) {
    if (!library) return Fail(std::move(library.error()));
    Json json = Json::object();
    json["launcher"] = library->launcher ? model::ToOrderedJson(*library->launcher) : Json(nullptr);
    json["apps"] = model::ToOrderedJson(library->apps);
    addAge(json, library->savedAt);
    return json;
}

Result<Json> cachedApp(Result<app::Cached<model::AppV2>> app) {
    if (!app) return Fail(std::move(app.error()));
    Json json = Json::object();
    json["app"] = model::ToOrderedJson(app->value);
    addAge(json, app->savedAt);
    return json;
}

}  // namespace

Bindings LauncherBindings(app::Launcher& l) {
    Bindings b;
    const std::vector<ArgKind> appId{ArgKind::AppId};
    b.Bind("CheckForAppUpdates", appId, [&l](const Args& a) { return answer(l.CheckForAppUpdates(a.AppId(0))); });
    b.Bind("CheckForUpdates", {}, [&l](const Args&) { return answer(l.CheckForUpdates()); });
    b.Bind("DeleteApp", appId, [&l](const Args& a) { return answer(l.DeleteApp(a.AppId(0))); });
    b.BindVariadic("EmitEvent", {ArgKind::Text}, [&l](const Args& a) -> Result<Json> {
        l.EmitEvent(a.Text(0), a.Rest(1));
        return Json(nullptr);
    });
    b.Bind("GetAppMetadata", appId, [&l](const Args& a) { return answer(l.GetAppMetadata(a.AppId(0))); });
    b.Bind("GetIsUpdatingApp", {}, [&l](const Args&) -> Result<Json> { return l.GetIsUpdatingApp(); });
    b.Bind("GetLastEvent", {}, [&l](const Args&) { return answer(l.GetLastEvent()); });
    b.Bind("GetLauncherMetadata", {}, [&l](const Args&) { return answer(l.GetLauncherMetadata()); });
    b.Bind("IndexLauncherApps", {ArgKind::Integer, ArgKind::Integer},
           [&l](const Args& a) { return answer(l.IndexLauncherApps(a.Integer(0), a.Integer(1))); });
    b.Bind("InstallApp", appId, [&l](const Args& a) { return answer(l.InstallApp(a.AppId(0))); });
    b.Bind("IsAppInstalled", appId, [&l](const Args& a) { return answer(l.IsAppInstalled(a.AppId(0))); });
    b.Bind("LaunchApp", appId, [&l](const Args& a) { return answer(l.LaunchApp(a.AppId(0))); });
    b.Bind("OpenUrl", {ArgKind::Text}, [&l](const Args& a) { return answer(l.OpenUrl(a.Text(0))); });
    b.BindVariadic("SetAppUpdateStatus", {ArgKind::Bool, ArgKind::Text}, [&l](const Args& a) -> Result<Json> {
        l.SetAppUpdateStatus(a.Bool(0), a.Text(1), a.Rest(2));
        return Json(nullptr);
    });
    b.BindVariadic("SetLauncherUpdateStatus", {ArgKind::Bool, ArgKind::Text},
                   [&l](const Args& a) -> Result<Json> {
                       l.SetLauncherUpdateStatus(a.Bool(0), a.Text(1), a.Rest(2));
                       return Json(nullptr);
                   });
    b.Bind("StartFirstInstance", {}, [&l](const Args&) -> Result<Json> {
        l.StartFirstInstance();
        return Json(nullptr);
    });
    b.Bind("StartGameClientListener", {}, [&l](const Args&) -> Result<Json> {
        l.StartGameClientListener();
        return Json(nullptr);
    });
    // Beside the operations above: the library and the installed applications without the
    // catalogue.
    b.Bind("GetCatalogueStatus", {}, [&l](const Args&) -> Result<Json> { return catalogueStatus(l.GetCatalogueStatus()); });
    b.Bind("ProbeCatalogue", {}, [&l](const Args&) -> Result<Json> { return l.ProbeCatalogue(); });
    b.Bind("GetCachedLibrary", {}, [&l](const Args&) { return cachedLibrary(l.GetCachedLibrary()); });
    b.Bind("GetCachedAppMetadata", appId, [&l](const Args& a) { return cachedApp(l.GetCachedAppMetadata(a.AppId(0))); });
    b.Bind("IsAppInstalledLocally", appId, [&l](const Args& a) { return answer(l.IsAppInstalledLocally(a.AppId(0))); });
    b.Bind("LaunchInstalledApp", appId, [&l](const Args& a) { return answer(l.LaunchInstalledApp(a.AppId(0))); });
    b.Bind("UpdateApp", appId, [&l](const Args& a) { return answer(l.UpdateApp(a.AppId(0))); });
    b.Bind("UpdateLauncher", {}, [&l](const Args&) { return launcherUpdate(l.UpdateLauncher()); });
    return b;
}

WindowOptions LauncherWindowOptions() {
    WindowOptions options;
    options.logLevel = BuildLogLevel();
    return options;
}

Result<void> RunLauncher(std::vector<std::string> args) {
    app::LauncherOptions options;
    options.args = std::move(args);
    options.embeddedFile = [](const std::string& name) -> Result<std::string_view> {
        if (const EmbeddedFile* file = FindEmbeddedFile(name)) return file->data;
        return Fail(fmt::format("open {}: file does not exist", name), ErrorCode::NotExist);
    };
    // The launcher object is never destroyed: page calls still running when the window closes
    // go on using it until the process ends, which main does as soon as this returns. The
    // bindings kept with the window's context keep it reachable.
    auto* launcher = new app::Launcher(platform::RealSystem(), std::move(options));
    WindowOptions window = LauncherWindowOptions();
    // Nothing is waited for once the window has closed, but the listeners close first.
    window.onClosed = [launcher] { launcher->StopChannels(); };
    return Run(window, LauncherBindings(*launcher), [launcher](Context& ctx) { launcher->OnStartup(ctx); });
}

}  // namespace launcher::shell
