// The launcher's entry: choose the log sink, then run as the one launcher of this machine.
#include <fmt/format.h>

#include "config/config.h"
#include "log/logger.h"

int main(int argc, char** argv) {
    using namespace launcher;
    log::SetProcessLogger(log::SelectLogger(config::Logging));

    // The window comes with the shell; until then the entry reports what it was built for.
    log::ProcessLogger().Print(fmt::format("Launcher {} for catalogue {}\n", config::LauncherId, config::ApiBaseUrl));
    if (argc > 1) log::ProcessLogger().Print(fmt::format("Deep link: {}\n", argv[1]));
    return 0;
}
