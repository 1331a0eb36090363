// What the launcher asks of the operating system, behind one interface so that tests can give
// a temporary launcher folder, record started processes and turn an exit into a return.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace launcher::platform {

// How a program is started. Each caller says what it needs: an application and the URL handler
// start as the user would start them (their windows shown, a console program with a console
// of its own on Windows), only the updater runs unseen.
struct StartOptions {
    std::string workingDir;  // empty keeps the launcher's own
    // No window and no console: on Windows the start-up information asks for a hidden window
    // (SW_HIDE) and the process gets CREATE_NO_WINDOW. Linux has no such flags.
    bool hidden = false;
    // Standard input, output and error on the null device instead of the launcher's.
    bool nullStreams = false;
    std::vector<std::string> environment;  // extra "NAME=value" entries for the started program
};

class System {
public:
    virtual ~System() = default;

    // Full path of the running executable.
    virtual Result<std::string> ExecutablePath() = 0;
    // Starts a program without waiting for it; it runs on after the launcher ends.
    virtual Result<void> StartProcess(const std::string& program, const std::vector<std::string>& args,
                                const StartOptions& options) = 0;
    // Hands a URL to the desktop's default handler.
    virtual Result<void> OpenUrl(const std::string& url) = 0;
    // Ends the process (tests record the code and return instead).
    virtual void Exit(int code) = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The real operating system.
System& RealSystem();

// The running executable's path (the real one, for code that runs before a System exists).
Result<std::string> ExecutablePath();

// Whether a path names its file from the root of the file system: "/..." on Linux, a drive
// ("C:/..." or "C:\\...") or a network share ("//server/...") on Windows.
bool IsAbsolutePath(std::string_view path);

// A path the system handed over in its own form (an environment variable, a dialog), in the
// form the launcher builds and logs its paths: forward slashes on Windows, unchanged on Linux.
std::string PathFromSystem(std::string path);

// The launcher folder: the folder of the running executable, or
// "failed to get executable path: <reason>".
Result<std::string> GetCurrentDir(System& system);

}  // namespace launcher::platform
