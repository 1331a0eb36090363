// The launcher's entry: choose the log sink, then run as the one launcher of this machine.
#include <fmt/format.h>

#include "config/config.h"
#include "log/logger.h"

#ifdef LAUNCHER_HAS_SHELL
#include "app/context.h"
#include "shell/bindings.h"
#include "shell/context.h"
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

// The operations that the page can call by name: every public operation of the launcher
// object but OnStartup, each with the kinds of its arguments. This is the one place where the
// launcher object meets the window; it stays empty until that object exists, and the page's
// calls are rejected as unknown operations until then.
shell::Bindings launcherBindings() {
    shell::Bindings bindings;
    return bindings;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    log::SetProcessLogger(log::SelectLogger(config::Logging));

#ifdef LAUNCHER_HAS_SHELL
    (void)argc;
    (void)argv;
    auto ran = shell::Run(launcherWindowOptions(), launcherBindings(), [](app::Context&) {});
    if (!ran) log::ProcessLogger().Error(fmt::format("Error running application: {}\n", ran.error().Message()));
    return 0;
#else
    // Without the window the entry reports what it was built for.
    log::ProcessLogger().Print(fmt::format("Launcher {} for catalogue {}\n", config::LauncherId, config::ApiBaseUrl));
    if (argc > 1) log::ProcessLogger().Print(fmt::format("Deep link: {}\n", argv[1]));
    return 0;
#endif
}
