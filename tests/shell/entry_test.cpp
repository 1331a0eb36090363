// The launcher executable itself, where no window can be made: the run's error is logged as
// the start-up says, and the program still ends with exit code 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::TempDir;

struct Outcome {
    int exitCode = -1;
    std::string stderrText;
};

// Runs the program with DISPLAY set to display (unset when empty) and no Wayland display.
Outcome runWithoutWindow(const std::string& program, const std::string& display, const std::string& stderrFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("GDK_BACKEND");
        if (display.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", display.c_str(), 1);
        FILE* err = std::freopen(stderrFile.c_str(), "w", stderr);
        (void)err;
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.stderrText = TempDir::Read(stderrFile);
    return outcome;
}

TEST(LauncherEntryTest, LogsWhyTheWindowCouldNotRunAndEndsWithZero) {
    struct Case {
        std::string display;
        std::string message;
    };
    const Case cases[] = {
        {"", "Error running application: failed to create window: cannot open display\n"},
        {"unix:/nonexistent/x11-socket", "Error running application: failed to create window: cannot open display "
                                         "unix:/nonexistent/x11-socket\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        // A copy of its own, so that "launcher.log" lands beside it in the test's folder.
        TempDir dir;
        const std::string program = dir.Sub("launcher");
        std::filesystem::copy_file(LAUNCHER_BINARY, program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        const Outcome outcome = runWithoutWindow(program, c.display, dir.Sub("stderr.txt"));
        EXPECT_EQ(outcome.exitCode, 0);
        if (std::string(config::Logging) == "true") {
            // The file logger writes the tag, the message with its own line break, and one more.
            EXPECT_EQ(TempDir::Read(dir.Sub("launcher.log")),
                      "No other instance found, starting the main instance: dial tcp 127.0.0.1:13730: connect: "
                      "connection refused\nERROR | " + c.message + "\n");
        } else {
            EXPECT_NE(outcome.stderrText.find("ERR | " + c.message), std::string::npos) << outcome.stderrText;
        }
    }
}

}  // namespace
}  // namespace launcher
