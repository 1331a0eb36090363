#include <string>
#include <vector>

#include "platform/process.h"
#include "updater.h"

int main(int argc, char** argv) {
    // UTF-8 on every system: on Windows the paths are read from the wide command line.
    std::vector<std::string> args = launcher::platform::ProgramArguments(argc, argv);
    return launcher::updater::Run(args);
}
