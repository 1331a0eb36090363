// A process on the other side of the file lock tests: "lock_holder <lock> <answer>" tries the
// lock once and writes "held" or "busy" to the answer file (made whole, then renamed into
// place); a holder then keeps the lock until it is killed, a refused one ends.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/lock.h"

using namespace launcher;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lock_holder <lock> <answer>\n");
        return 2;
    }
    const std::string answer = argv[2];
    auto lock = platform::FileLock::TryAcquire(argv[1]);
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().Message().c_str());
        return 1;
    }
    const bool held = lock->has_value();
    if (!platform::WriteFile(answer + ".part", held ? "held" : "busy", 0644) ||
        !platform::Rename(answer + ".part", answer)) {
        return 1;
    }
    if (held) std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
}
