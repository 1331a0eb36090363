// The parts of the process questions that are the same on every platform: remembering the
// holders of an executable until their last thread has gone, ending them, and the crash points.
// How processes are listed, asked and ended is in posix/process_posix.cpp and
// windows/process_windows.cpp.
#include "platform/process.h"

#include <cstdlib>

#include "platform/backend.h"

namespace launcher::platform {

bool ExecutableUsers::AnyRunning() {
    backend::FindHolders(m_executable, m_holders);
    for (auto it = m_holders.begin(); it != m_holders.end();) {
        if (backend::Alive(*it)) return true;
        it = m_holders.erase(it);
    }
    return backend::ExecutableHeldOtherwise(m_executable);
}

bool ProcessRunsExecutable(const std::string& executable) { return ExecutableUsers(executable).AnyRunning(); }

int KillProcessesRunning(const std::string& executable) {
    std::set<int> holders;
    backend::FindHolders(executable, holders);
    int ended = 0;
    for (int pid : holders) {
        if (pid > 0 && backend::Kill(pid)) ++ended;
    }
    return ended;
}

void CrashPoint(std::string_view name) {
    static const char* const wanted = std::getenv("LAUNCHER_CRASH_AT");
    if (wanted != nullptr && name == wanted) backend::KillSelf();
}

}  // namespace launcher::platform
