// The operations of the launcher object that the page can call by name, and the window that
// shows the page. This is the one place where the launcher object meets the window.
#pragma once

#include <string>
#include <vector>

#include "app/launcher.h"
#include "shell/bindings.h"
#include "shell/window.h"

namespace launcher::shell {

// Every public operation of the launcher object but OnStartup, each with the kinds of its
// arguments. A result is the operation's value as JSON (records in their JSON form, the update
// availability as its number, nothing as null); an error rejects the page's call. The one
// outcome that is not a failure for the page, the self-update finding the launcher current,
// answers {"upToDate": true} instead of rejecting.
Bindings LauncherBindings(app::Launcher& launcher);

// The launcher's window: its size range and colours, opened on the page's root, with
// the shell's log functions filtered at the build's level.
WindowOptions LauncherWindowOptions();

// Builds the launcher object on the real system, with the embedded files as its source of the
// updater, and runs its window until it closes. Then the loopback listeners are closed and the
// call returns without waiting for the page calls still running; they keep the launcher object,
// which is never destroyed, and the caller is expected to end the process.
Result<void> RunLauncher(std::vector<std::string> args);

}  // namespace launcher::shell
