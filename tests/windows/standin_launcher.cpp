// A stand-in for the launcher in the Windows updater suite. It notes each start in
// "runs.log" beside itself ("handover" when the updater started it as the new launcher,
// "plain" otherwise). A plain start runs until a file "release" appears, so that the suite
// holds a running executable for as long as it needs one. A hand-over start confirms the
// hand-over record when a file "confirm" is there and runs until the updater has removed the
// record; without "confirm" it ends at once, as a new launcher that fails to come up.
#include <chrono>
#include <thread>

#include "core/path.h"
#include "handover/record.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"

using namespace launcher;

int main() {
    const bool handover = platform::TakeEnvironmentFlag(platform::HandOverStartVariable);
    const std::string folder = path::Dir(*platform::ExecutablePath());
    auto exists = [&](const char* name) { return platform::Stat(path::Join({folder, name})).has_value(); };
    if (auto log = platform::File::Open(path::Join({folder, "runs.log"}), platform::OpenMode::Append(0644))) {
        (void)log->WriteAll(handover ? "handover\n" : "plain\n");
    }
    if (!handover) {
        while (!exists("release")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    if (!exists("confirm")) return 1;
    auto record = handover::Read(folder);
    if (!record || !*record) return 2;
    (*record)->phase = handover::Phase::Confirmed;
    if (!handover::Write(folder, **record)) return 3;
    while (true) {
        auto now = handover::Read(folder);
        if (now && !*now) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
