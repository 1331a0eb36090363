// A stand-in for the launcher in the updater's suites, on Linux and on Windows: a real program,
// so that the updater sees its executable running and starts it. What it does is written at the
// end of its own file ("MODE=<mode> <name>"; bytes after a program's image change nothing of how
// it runs), so the behaviour travels with the bytes when the updater renames the file into place:
//   confirm  marks the hand-over confirmed in the record beside it, then runs on
//   silent   runs on without a word
//   exit     ends at once with status 1
// Each start appends a line to "starts.txt" beside it: "<name> started", then " for the
// hand-over" when the updater started it as the hand-over's new launcher, then " with <n>
// arguments" when it was given any. It runs on until it is killed, or until its folder has gone
// (so that a suite that stopped early leaves nothing running).
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core/path.h"
#include "handover/record.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"

using namespace launcher;

int main(int argc, char** argv) {
    const bool handOver = platform::TakeEnvironmentFlag(platform::HandOverStartVariable);
    const size_t arguments = platform::ProgramArguments(argc, argv).size();
    auto self = platform::ExecutablePath();
    if (!self) return 2;
    const std::string folder = path::Dir(*self);
    auto content = platform::ReadFile(*self, 512 << 20);
    if (!content) return 2;
    const size_t at = content->rfind("MODE=");
    if (at == std::string::npos) return 2;
    std::istringstream trailer(content->substr(at + 5));
    std::string mode, name;
    trailer >> mode >> name;

    std::string line = name + " started";
    if (handOver) line += " for the hand-over";
    if (arguments > 0) line += " with " + std::to_string(arguments) + " arguments";
    if (auto starts = platform::File::Open(path::Join({folder, "starts.txt"}), platform::OpenMode::Append(0644))) {
        (void)starts->WriteAll(line + "\n");
    }
    if (mode == "exit") return 1;
    if (mode == "confirm") {
        auto record = handover::Read(folder);
        if (record && *record && (*record)->phase == handover::Phase::Started) {
            (*record)->phase = handover::Phase::Confirmed;
            if (!handover::Write(folder, **record)) return 3;
        }
    }
    while (platform::Stat(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
