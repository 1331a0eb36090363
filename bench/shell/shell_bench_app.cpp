// The launcher's window with the launcher's options and page, for the start-up benchmark:
// prints "loaded" once the page first finishes loading, then keeps running until ended.
#include <cstdio>

#include "log/logger.h"
#include "shell/context.h"
#include "shell/window.h"

int main() {
    using namespace launcher;
    log::SetProcessLogger(std::make_unique<log::ConsoleLogger>());

    shell::WindowOptions options;  // the launcher's window: 1280x720, 800x600 minimum, dark
    options.logLevel = shell::BuildLogLevel();
    bool announced = false;
    options.onLoadFinished = [&announced] {
        if (announced) return;
        announced = true;
        std::fputs("loaded\n", stdout);
        std::fflush(stdout);
    };
    auto ran = shell::Run(options, shell::Bindings{}, [](Context&) {});
    return ran ? 0 : 1;
}
