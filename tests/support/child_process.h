// Programs that a test starts and ends itself, the same way on Linux and on Windows: the
// staged-install suite runs a real program from an installed application's folder and a
// launcher that kills itself at a named step.
#pragma once

#include <string>
#include <vector>

namespace launcher::testing {

class ChildProcess {
public:
    // Starts `program` with `args` in `workingDir` ("" keeps the test's own), with the test's
    // environment plus `environment` ("NAME=value" each, replacing a variable of that name).
    // Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir = "",
                 const std::vector<std::string>& environment = {});
    // Ends the program if it still runs, and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the system counts the process as running `executable` (false when 10 s
    // passed first).
    bool WaitUntilRunning(const std::string& executable);
    // Whether it has not ended yet.
    bool Running();
    // Ends it as a kill would and waits until it has gone.
    void Kill();
    // Waits for its end; true when it ended at a crash point (platform::CrashPoint).
    bool WaitEndedAtCrashPoint();
    // Waits for its end; its exit code, -1 when it did not exit by itself on Linux.
    int WaitForExitCode();
    // How it ended, for failure messages.
    std::string Status() const;

private:
    long long m_id = 0;      // the process id on Linux, the process handle on Windows
    bool m_ended = false;
    int m_status = 0;
};

// A program that runs for as many seconds as its one argument says: the running program of
// the staged-install tests, copied into an application's folder.
std::string SleeperProgram();

// A program that writes a save when told: run as `<program> <go> <save> <text>`, it waits until
// the file <go> exists, then writes <text> into <save> (relative names from its working folder)
// and runs on until it is ended (support/saver.cpp).
std::string SaverProgram();

}  // namespace launcher::testing
