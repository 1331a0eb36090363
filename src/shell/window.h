// The launcher's window: one window whose whole content is a web view showing the embedded
// page, bound to the back end through the bridge. On Linux it is a GTK window with WebKitGTK
// (window_gtk.cpp); what every system's window does alike is in window.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/system.h"
#include "shell/bindings.h"

namespace launcher::shell {

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

struct WindowOptions {
    std::string title = "Launcher";
    int width = 1280;
    int height = 720;
    int minWidth = 800;
    int minHeight = 600;
    int maxWidth = 1280;
    int maxHeight = 720;
    bool fullscreen = false;
    bool frameless = false;
    bool resizable = true;
    Rgba background{15, 15, 15, 255};
    // The path of the page that the window opens on.
    std::string startPath = "/";
    // Lowest level of the context's log functions that reaches log::ProcessLogger().
    LogLevel logLevel = LogLevel::Error;
    // Opens http and https links that the page follows; null means platform::RealSystem().
    platform::System* system = nullptr;
    // Called on the window's thread each time the page finishes loading (benchmarks).
    std::function<void()> onLoadFinished;
    // Called on the window's thread as soon as the window has closed and its event loop has
    // ended, before anything else is taken down. The launcher closes its loopback listeners
    // here, so that a launcher started from then on no longer hands its link to this one.
    std::function<void()> onClosed;
    // Whether Run, once the window has closed, waits for the page calls and onStartup still
    // running. The launcher does not wait: its process ends right after Run returns, and a call
    // may go on for seconds (pauses between catalogue attempts, a large extraction).
    bool waitForCalls = false;
};

// Creates the window, centres it, loads the page, calls onStartup on a thread of its own once
// the view exists, and runs the window's event loop on the calling thread until the window is
// closed. Then onClosed runs, the context is cancelled, replies and events that come later are
// dropped, and the call returns: at once, or with waitForCalls after the page calls and
// onStartup have returned. Calls that are not waited for go on running on their own threads;
// the context and the bridge (with the bindings) stay valid for the life of the process, and
// whatever else the bindings and onStartup refer to must too, or the process must end first.
// Fails only when the window cannot be created.
Result<void> Run(const WindowOptions& options, Bindings bindings, std::function<void(Context&)> onStartup);

}  // namespace launcher::shell
