#include <string>
#include <vector>

#include "updater.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return launcher::updater::Run(args);
}
