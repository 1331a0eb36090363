// The launcher's entry: choose the log sink, take the launcher folder's lock, hand the deep
// link to a launcher of this user that already runs on this machine, or else run the window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/path.h"
#include "core/quote.h"
#include "handover/record.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "instance/channels.h"
#include "log/logger.h"
#include "platform/socket.h"
#include "shell/operations.h"

namespace {

using namespace launcher;
using namespace std::chrono_literals;

// How long a later start in a folder whose launcher is still starting waits for that launcher
// to answer on its port (it listens once its window is up), and the pause between attempts.
constexpr auto LaterStartWait = 30s;
constexpr auto LaterStartPause = 100ms;
// How long the launcher that a self-update starts waits for the old launcher's lock to go.
constexpr auto HandOverLockWait = 30s;

// What one look at port 13730 found.
struct Probe {
    std::unique_ptr<platform::Connection> connection;  // a launcher of this user answered
    bool foreign = false;  // something answered that is not of this user, or cannot be told to be
    std::string reason;    // the dial's error, or why the listener is not taken for this user's
};

// Connects to the port and asks who owns the listener's side of that very connection. A
// listener of another user, or one whose owner cannot be found, never gets a byte: the
// connection is closed at once.
Probe probeRunningLauncher() {
    Probe probe;
    auto dialed = platform::Connection::Dial(instance::InstancePort, 1s);
    if (!dialed) {
        probe.reason = dialed.error().Message();
        return probe;
    }
    auto same = (*dialed)->PeerIsSameUser();
    if (same && *same) {
        probe.connection = std::move(*dialed);
        return probe;
    }
    probe.foreign = true;
    probe.reason = same ? "it belongs to another user" : "its owner cannot be found: " + same.error().Message();
    (void)(*dialed)->Close();
    return probe;
}

// A start that ends without a window, or runs without something the user counts on, says so
// in the log at error level and, when the log is a file, plainly on the standard error stream
// too: the process has no window to show it in.
void tellUser(const std::string& text) {
    log::Logger& logger = log::ProcessLogger();
    logger.Error(text + "\n");
    if (dynamic_cast<log::ConsoleLogger*>(&logger) == nullptr) std::fprintf(stderr, "launcher: %s\n", text.c_str());
}

// Takes the lock on the launcher folder. The launcher that a self-update starts waits for the
// old launcher's lock to go, since the old one may still be ending; any other start asks once.
// Nothing when another launcher holds it; an error when the lock cannot be had at all.
Result<std::optional<platform::FileLock>> lockFolder(const std::string& lockPath, bool startedByUpdater) {
    const auto deadline = std::chrono::steady_clock::now() + HandOverLockWait;
    while (true) {
        auto lock = platform::FileLock::TryAcquire(lockPath);
        if (!lock || *lock || !startedByUpdater || std::chrono::steady_clock::now() >= deadline) return lock;
        std::this_thread::sleep_for(LaterStartPause);
    }
}

// A start that finds the folder's lock held: another launcher works on this folder and is the
// main instance, or is about to be one. Its listener comes up a moment after its start, so the
// hand-over is tried again for a bounded time. The exit code when this start ends here, or
// nothing when the lock came free meanwhile (the other launcher ended) and `lock` now holds it.
std::optional<int> handOverAsLaterStart(const std::string& lockPath, const std::string& deepLink,
                                        std::optional<platform::FileLock>& lock) {
    auto& logger = log::ProcessLogger();
    const auto deadline = std::chrono::steady_clock::now() + LaterStartWait;
    bool waiting = false;
    std::string lastReason;
    while (true) {
        Probe probe = probeRunningLauncher();
        if (probe.connection) return instance::StartSubsequentInstance(*probe.connection, deepLink);
        if (probe.foreign) {
            tellUser(fmt::format("The launcher already running from this folder cannot be reached: the listener on "
                                 "port {} is not this user's ({}); {}",
                                 instance::InstancePort, probe.reason,
                                 deepLink.empty() ? "this start ends"
                                                  : "the link " + Quote(deepLink) + " is not handed over"));
            return 1;
        }
        lastReason = probe.reason;
        if (auto again = platform::FileLock::TryAcquire(lockPath); again && *again) {
            lock = std::move(*again);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (!waiting) {
            logger.Print(fmt::format("Another launcher holds {}; waiting for it to answer on port {}\n", lockPath,
                                     instance::InstancePort));
        }
        waiting = true;
        std::this_thread::sleep_for(LaterStartPause);
    }
    tellUser(fmt::format("Another launcher holds {} but did not answer on port {} within {} seconds ({}); {}", lockPath,
                         instance::InstancePort, std::chrono::seconds(LaterStartWait).count(), lastReason,
                         deepLink.empty() ? "this start ends" : "the link " + Quote(deepLink) + " is not handed over"));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace launcher;
    log::SetProcessLogger(log::SelectLogger(config::Logging));
    // UTF-8 on every system: on Windows read from the wide command line.
    std::vector<std::string> args = platform::ProgramArguments(argc, argv);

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

    const std::string deepLink = args.empty() ? "" : args.front();

    // One launcher per folder: the first start holds the folder's lock for the whole of its
    // life, before any recovery and before its window, so that two launchers never recover or
    // install into the same folders at once. A start that finds it held hands its link over.
    std::optional<platform::FileLock> folderLock;
    if (auto exe = platform::ExecutablePath(); exe) {
        const std::string lockPath = path::Join({path::Dir(*exe), platform::LauncherLockName});
        auto lock = lockFolder(lockPath, startedByUpdater);
        if (!lock) {
            log::ProcessLogger().Error(fmt::format("Failed to lock the launcher folder: {}\n", lock.error().Message()));
        } else if (*lock) {
            folderLock = std::move(*lock);
        } else if (auto ended = handOverAsLaterStart(lockPath, deepLink, folderLock)) {
            return *ended;
        }
    }

    // Only one launcher runs on a machine: a later start hands its deep link to the running one.
    // The link goes only to a launcher of the same user: the owner of the listener's side of the
    // very connection made is asked, and a port that another user's process took (or whose
    // owner cannot be found) gets no byte and does not keep this launcher from its window.
    Probe probe = probeRunningLauncher();
    if (probe.connection) return instance::StartSubsequentInstance(*probe.connection, deepLink);
    if (probe.foreign) {
        tellUser(fmt::format("The listener on port {} is not this user's ({}): no link is handed to it; starting as "
                             "the main instance, which cannot receive the links of later starts",
                             instance::InstancePort, probe.reason));
    } else {
        log::ProcessLogger().Print(
            fmt::format("No other instance found, starting the main instance: {}\n", probe.reason));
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
