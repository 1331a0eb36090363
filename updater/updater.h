// The updater's whole run: wait until the old launcher executable is free, replace it with the
// downloaded one in one rename (the old one kept beside it), start it, and wait for its word
// through the hand-over record; without that word the old launcher is put back and started.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace launcher::updater {

// Exit statuses besides 0 (new launcher started) and 1 (a fatal line was written).
inline constexpr int ExitUsage = 2;          // fewer than two paths on the command line
inline constexpr int ExitNewFileMissing = 3;  // nothing usable to install; the old launcher was started again
inline constexpr int ExitRolledBack = 4;      // the new launcher did not come up; the old one is back

struct Options {
    int attempts = 42;
    std::chrono::milliseconds pause{1000};
};

// args are the command-line arguments after the program path.
int Run(const std::vector<std::string>& args, const Options& options = {});

// Text in double quotes for the log: quotes, backslashes and control characters escaped.
std::string Quote(const std::string& text);

}  // namespace launcher::updater
