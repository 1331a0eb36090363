// Test programs as Linux processes: posix_spawn, waitpid, and the executable link in /proc.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

// Starts a child with posix_spawn and follows it to its end with waitpid. The system hands out an
// exit status only once, so the methods share m_ended and m_status: whichever collects the child
// first sets both, and later calls answer from them. The destructor kills and collects a child
// that is still uncollected, so none outlives its object.
extern char** environ;

namespace launcher::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
                           const std::vector<std::string>& environment) {
    std::vector<std::string> env = environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so a given "PATH=x" replaces PATH but leaves "PATH_EXTRA=y"
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : environment) replaced = replaced || given.starts_with(name);
        if (!replaced) env.push_back(entry);
    }
    // These pointers lead into the strings of env, which must not change or go away before the
    // spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (started != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(started));
    m_id = pid;
}

ChildProcess::~ChildProcess() {
    if (!m_ended) Kill();
}

bool ChildProcess::WaitUntilRunning(const std::string& executable) {
    // The child runs the program once its executable link names it.
    const std::string link = "/proc/" + std::to_string(m_id) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // A failed read gives an empty path and the loop goes on. The link holds the resolved
        // absolute path, so `executable` must be given in that form.
        if (std::filesystem::read_symlink(link, ec).string() == executable) return true;
        std::this_thread::yield();
    }
    return false;
}

bool ChildProcess::Running() {
    if (m_ended) return false;
    const pid_t got = ::waitpid(static_cast<pid_t>(m_id), &m_status, WNOHANG);
    if (got == 0) return true;
    m_ended = true;
    return false;
}

void ChildProcess::Kill() {
    // Once collected, the id may belong to another process and must not be signalled.
    if (m_ended) return;
    ::kill(static_cast<pid_t>(m_id), SIGKILL);
    ::waitpid(static_cast<pid_t>(m_id), &m_status, 0);
    m_ended = true;
}

bool ChildProcess::WaitEndedAtCrashPoint() {
    if (!m_ended) {
        ::waitpid(static_cast<pid_t>(m_id), &m_status, 0);
        m_ended = true;
    }
    // Kill() leaves the same status, so this is true after it as well.
    return WIFSIGNALED(m_status) && WTERMSIG(m_status) == SIGKILL;
}

int ChildProcess::WaitForExitCode() {
    WaitEndedAtCrashPoint();
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

std::string ChildProcess::Status() const { return "wait status " + std::to_string(m_status); }

std::string SleeperProgram() { return "/bin/sleep"; }

std::string SaverProgram() { return LAUNCHER_SAVER_EXE; }

}  // namespace launcher::testing
