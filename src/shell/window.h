// The launcher's window: one GTK window whose whole content is a web view showing the
// embedded page, bound to the back end through the bridge.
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

// The scheme and host of the page's origin; every file of the embedded tree lives there.
inline constexpr const char* PageScheme = "launcher";
inline constexpr const char* PageHost = "app";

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
};

// Creates the window, centres it, loads the page, calls onStartup on a thread of its own once
// the view exists, and runs the window's event loop on the calling thread until the window is
// closed. Then the context is cancelled, late replies are dropped, and the call returns after
// the page calls and onStartup have returned. Fails only when the window cannot be created.
Result<void> Run(const WindowOptions& options, Bindings bindings, std::function<void(Context&)> onStartup);

}  // namespace launcher::shell
