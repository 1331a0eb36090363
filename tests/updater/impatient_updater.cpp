// The updater with two short attempts at waiting for the old launcher instead of 42 seconds' worth,
// so that a suite sees it give up on a launcher that never ends.
#include <chrono>
#include <string>
#include <vector>

#include "../../updater/updater.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    launcher::updater::Options options;
    options.attempts = 2;
    options.pause = std::chrono::milliseconds(10);
    return launcher::updater::Run(launcher::platform::ProgramArguments(argc, argv), options);
}
