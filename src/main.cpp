// The launcher's entry: choose the log sink, hand the deep link to a launcher that already
// runs on this machine, or else run the window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "instance/channels.h"
#include "log/logger.h"
#include "platform/socket.h"
#include "shell/operations.h"

int main(int argc, char** argv) {
    using namespace launcher;
    log::SetProcessLogger(log::SelectLogger(config::Logging));
    std::vector<std::string> args(argv + 1, argv + argc);

    // Only one launcher runs on a machine: a later start hands its deep link to the running one.
    auto probe = platform::Connection::Dial(instance::InstancePort, std::chrono::seconds(1));
    if (probe) return instance::startSubsequentInstance(**probe, args.empty() ? "" : args.front());
    log::ProcessLogger().Print(
        fmt::format("No other instance found, starting the main instance: {}\n", probe.error().Message()));

    auto ran = shell::RunLauncher(std::move(args));
    if (!ran) log::ProcessLogger().Error(fmt::format("Error running application: {}\n", ran.error().Message()));
    // The listeners and any connection still open end with the process; nothing waits for
    // them (a peer that never closes its connection must not keep the launcher alive).
    std::fflush(nullptr);
    std::_Exit(0);
}
