// The launcher's entry: choose the log sink, hand the deep link to a launcher that already
// runs on this machine, or else run the window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/path.h"
#include "handover/record.h"
#include "platform/process.h"
#include "instance/channels.h"
#include "log/logger.h"
#include "platform/socket.h"
#include "shell/operations.h"

int main(int argc, char** argv) {
    using namespace launcher;
    log::SetProcessLogger(log::SelectLogger(config::Logging));
    std::vector<std::string> args(argv + 1, argv + argc);

    // A launcher started while a self-update hands over waits (a bounded time) until the new
    // launcher is up or the old one is back, then hands its link to whichever runs.
    // The new launcher of a hand-over (started by the updater) goes on at once: the hand-over
    // waits for it.
    const bool startedByUpdater = platform::TakeEnvironmentFlag(platform::HandOverStartVariable);
    if (auto exe = platform::ExecutablePath(); !startedByUpdater && exe) {
        const std::string folder = path::Dir(*exe);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool waiting = false;
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = handover::Read(folder);
            if (!record || !*record) break;
            const handover::Phase phase = (*record)->phase;
            if (phase == handover::Phase::Confirmed || phase == handover::Phase::RolledBack) break;
            if (!platform::ProcessRunsExecutable(path::Join({folder, "updater.exe"}))) break;
            if (!waiting) log::ProcessLogger().Print("Waiting for the self-update's hand-over to end\n");
            waiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Only one launcher runs on a machine: a later start hands its deep link to the running one.
    // The link goes only to a launcher of the same user: a port that another user's process
    // took first must neither receive the link nor keep this launcher from opening its window.
    auto probe = platform::Connection::Dial(instance::InstancePort, std::chrono::seconds(1));
    if (probe) {
        auto own = platform::ListenerIsSameUser(instance::InstancePort);
        if (!own || *own) return instance::startSubsequentInstance(**probe, args.empty() ? "" : args.front());
        (void)(*probe)->Close();
        log::ProcessLogger().Error(fmt::format(
            "The listener on port {} belongs to another user; starting as the main instance\n", instance::InstancePort));
    } else {
        log::ProcessLogger().Print(
            fmt::format("No other instance found, starting the main instance: {}\n", probe.error().Message()));
    }

    auto ran = shell::RunLauncher(std::move(args));
    if (!ran) log::ProcessLogger().Error(fmt::format("Error running application: {}\n", ran.error().Message()));
    // The listeners are closed by now. Page calls still running (pauses between catalogue
    // attempts, an extraction into a staging folder) and any connection still open end with
    // the process; nothing waits for them (a peer that never closes its connection, or a
    // catalogue that never answers, must not keep a launcher without a window alive).
    std::fflush(nullptr);
    std::_Exit(0);
}
