// The launcher's entry: choose the log sink, then run as the one launcher of this machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/instance/channels.h"
#include "app/instance/socket.h"
#include "app/launcher.h"
#include "config/config.h"
#include "log/logger.h"
#include "platform/system.h"

#ifdef LAUNCHER_HAS_SHELL
#include "app/context.h"
#include "shell/bindings.h"
#include "shell/context.h"
#include "shell/embedded_files.h"
#include "shell/window.h"
#endif

namespace {

using namespace launcher;

#ifdef LAUNCHER_HAS_SHELL
// The window of the launcher: fixed size range, system frame, dark background, the embedded
// page, and the shell's log functions filtered at the build's level.
shell::WindowOptions launcherWindowOptions() {
    shell::WindowOptions options;
    options.title = "Launcher";
    options.width = 1280;
    options.height = 720;
    options.minWidth = 800;
    options.minHeight = 600;
    options.maxWidth = 1280;
    options.maxHeight = 720;
    options.fullscreen = false;
    options.frameless = false;
    options.resizable = true;
    options.background = shell::Rgba{15, 15, 15, 255};
    options.startPath = "/";
    options.logLevel = shell::BuildLogLevel();
    return options;
}

// A page call's answer: the operation's first result as JSON, or its error.
template <typename T>
Result<nlohmann::json> answer(Result<T> result) {
    if (!result) return Fail(std::move(result.error()));
    if constexpr (std::is_same_v<T, app::UpdateAvailability>) {
        return nlohmann::json(static_cast<int>(*result));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return nlohmann::json(*result);
    } else {
        return model::ToJson(*result);
    }
}

Result<nlohmann::json> answer(launcher::Status result) {
    if (!result) return Fail(std::move(result.error()));
    return nlohmann::json(nullptr);
}

// The operations that the page can call by name: every public operation of the launcher
// object but OnStartup, each with the kinds of its arguments. This is the one place where the
// launcher object meets the window.
shell::Bindings launcherBindings(app::Launcher& l) {
    using shell::ArgKind;
    using shell::Args;
    shell::Bindings b;
    const std::vector<ArgKind> appId{ArgKind::AppId};
    b.Bind("CheckForAppUpdates", appId, [&l](const Args& a) { return answer(l.CheckForAppUpdates(a.AppId(0))); });
    b.Bind("CheckForUpdates", {}, [&l](const Args&) { return answer(l.CheckForUpdates()); });
    b.Bind("DeleteApp", appId, [&l](const Args& a) { return answer(l.DeleteApp(a.AppId(0))); });
    b.BindVariadic("EmitEvent", {ArgKind::Text}, [&l](const Args& a) -> Result<nlohmann::json> {
        l.EmitEvent(a.Text(0), a.Rest(1));
        return nlohmann::json(nullptr);
    });
    b.Bind("GetAppMetadata", appId, [&l](const Args& a) { return answer(l.GetAppMetadata(a.AppId(0))); });
    b.Bind("GetIsUpdatingApp", {}, [&l](const Args&) -> Result<nlohmann::json> { return l.GetIsUpdatingApp(); });
    b.Bind("GetLastEvent", {}, [&l](const Args&) { return answer(l.GetLastEvent()); });
    b.Bind("GetLauncherMetadata", {}, [&l](const Args&) { return answer(l.GetLauncherMetadata()); });
    b.Bind("IndexLauncherApps", {ArgKind::Integer, ArgKind::Integer},
           [&l](const Args& a) { return answer(l.IndexLauncherApps(a.Integer(0), a.Integer(1))); });
    b.Bind("InstallApp", appId, [&l](const Args& a) { return answer(l.InstallApp(a.AppId(0))); });
    b.Bind("IsAppInstalled", appId, [&l](const Args& a) { return answer(l.IsAppInstalled(a.AppId(0))); });
    b.Bind("LaunchApp", appId, [&l](const Args& a) { return answer(l.LaunchApp(a.AppId(0))); });
    b.Bind("OpenUrl", {ArgKind::Text}, [&l](const Args& a) { return answer(l.OpenUrl(a.Text(0))); });
    b.BindVariadic("SetAppUpdateStatus", {ArgKind::Bool, ArgKind::Text}, [&l](const Args& a) -> Result<nlohmann::json> {
        l.SetAppUpdateStatus(a.Bool(0), a.Text(1), a.Rest(2));
        return nlohmann::json(nullptr);
    });
    b.BindVariadic("SetLauncherUpdateStatus", {ArgKind::Bool, ArgKind::Text},
                   [&l](const Args& a) -> Result<nlohmann::json> {
                       l.SetLauncherUpdateStatus(a.Bool(0), a.Text(1), a.Rest(2));
                       return nlohmann::json(nullptr);
                   });
    b.Bind("StartFirstInstance", {}, [&l](const Args&) -> Result<nlohmann::json> {
        l.StartFirstInstance();
        return nlohmann::json(nullptr);
    });
    b.Bind("StartGameClientListener", {}, [&l](const Args&) -> Result<nlohmann::json> {
        l.StartGameClientListener();
        return nlohmann::json(nullptr);
    });
    b.Bind("UpdateApp", appId, [&l](const Args& a) { return answer(l.UpdateApp(a.AppId(0))); });
    b.Bind("UpdateLauncher", {}, [&l](const Args&) { return answer(l.UpdateLauncher()); });
    return b;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    log::SetProcessLogger(log::SelectLogger(config::Logging));
    const std::vector<std::string> args(argv + 1, argv + argc);

    // Only one launcher runs on a machine: a later start hands its deep link to the running one.
    auto probe = app::instance::Connection::Dial(13730, std::chrono::seconds(1));
    if (probe) return app::instance::startSubsequentInstance(**probe, args.empty() ? "" : args.front());
    log::ProcessLogger().Print(
        fmt::format("No other instance found, starting the main instance: {}\n", probe.error().Message()));

#ifdef LAUNCHER_HAS_SHELL
    app::LauncherOptions options;
    options.args = args;
    options.embeddedFile = [](const std::string& name) -> Result<std::string_view> {
        if (const shell::EmbeddedFile* file = shell::FindEmbeddedFile(name)) return file->data;
        return Fail(fmt::format("open {}: file does not exist", name), ErrorCode::NotExist);
    };
    app::Launcher launcher(platform::RealSystem(), std::move(options));
    auto ran = shell::Run(launcherWindowOptions(), launcherBindings(launcher),
                          [&launcher](app::Context& ctx) { launcher.OnStartup(ctx); });
    if (!ran) log::ProcessLogger().Error(fmt::format("Error running application: {}\n", ran.error().Message()));
    // The listeners and any connection still open end with the process; nothing waits for
    // them (a peer that never closes its connection must not keep the launcher alive).
    std::fflush(nullptr);
    std::_Exit(0);
#else
    // Without the window the entry reports what it was built for.
    log::ProcessLogger().Print(fmt::format("Launcher {} for catalogue {}\n", config::LauncherId, config::ApiBaseUrl));
    if (argc > 1) log::ProcessLogger().Print(fmt::format("Deep link: {}\n", argv[1]));
    return 0;
#endif
}
