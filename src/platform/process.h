// Questions about the other processes on the machine.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform {

// Watches for the processes that run one executable file. The updater uses it to wait for the
// old launcher: on Windows a running executable cannot be deleted, and that is how the
// updater learns that the old launcher has ended. Linux lets the file go while the old
// launcher still holds its ports, so the updater asks this instead.
class ExecutableUsers {
public:
    explicit ExecutableUsers(std::string executable) : m_executable(std::move(executable)) {}

    // True while another process runs the file, or while a process that was seen running it
    // by an earlier call still has a thread that has not ended. A process that is ending loses
    // its link to the executable first and closes its files (its listening ports among them)
    // only when its last thread has gone, so it is remembered until then. The calling process
    // itself never counts.
    bool AnyRunning();

private:
    std::string m_executable;
    std::set<int> m_holders;
};

// One look: whether another process runs the executable file now.
bool ProcessRunsExecutable(const std::string& executable);

// Ends (SIGKILL) every other process that runs the executable file; how many it ended.
int KillProcessesRunning(const std::string& executable);

// Set in the environment of a launcher that the updater starts at the end of a hand-over: that
// launcher is the hand-over's new one and must not wait for the hand-over to end.
inline constexpr const char* HandOverStartVariable = "LAUNCHER_HANDOVER_START";

// Whether the environment variable is set; it is removed, so that programs this one starts do
// not inherit it.
bool TakeEnvironmentFlag(const char* name);

// The program's arguments after its own path, as UTF-8. Windows hands the C runtime's argv over
// in the ANSI code page, which cannot hold every name: there they are read from the wide
// command line instead. Elsewhere they are argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// An environment variable's value as UTF-8 (read in UTF-16 on Windows), or nothing when it is
// not set.
std::optional<std::string> EnvironmentVariable(const char* name);

// Whether a process other than this one runs an executable that lies inside the folder, or
// works in it (its current folder is the folder or below it). An application is neither
// updated nor removed while a program uses its folder. Processes this one may not inspect (of
// another user) do not count.
bool FolderInUse(const std::string& folder);

// Lowers the calling thread's scheduling priority below the process's others, for work that
// only gets ahead of later work (extraction while a download runs): the threads that move the
// bytes and the window come first when cores are scarce. Nothing else changes if the system
// refuses.
void LowerThisThreadPriority();

// A named point of a long operation where tests can end the process as a crash or a power cut
// would: when the environment variable LAUNCHER_CRASH_AT names this point, the process kills
// itself with SIGKILL there. Nothing happens in a process started without it.
void CrashPoint(std::string_view name);

}  // namespace launcher::platform
