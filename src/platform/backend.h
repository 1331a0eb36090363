// What each backend (posix/*_posix.cpp, windows/*_windows.cpp) gives the portable parts beside
// it (file.cpp, folder.cpp, socket.cpp, process.cpp, system.cpp): the few calls that differ between the
// systems. Only the platform's own files include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/system.h"

namespace launcher::platform::backend {

// Files (file.cpp)

// What one write did: the bytes moved (also for a receive, a send), else the errno value of the
// failure. Interruptions are resumed.
struct Transfer {
    std::size_t bytes = 0;
    int error = 0;
};
Transfer WriteSome(int fd, const void* data, std::size_t size);
// Where the next write to the file starts, for the test write fault; 0 when it cannot be told.
std::uint64_t WriteOffset(int fd);

// Folders (folder.cpp)

// The full path of a child: the base, one "/" and the name.
std::string ChildPathOf(const std::string& base, std::string_view name);

// Processes (process.cpp)

// The id of the calling process.
std::uint64_t CurrentProcessId();
// Adds to holders every other process whose executable is the file; a file that cannot be
// inspected adds none.
void FindHolders(const std::string& executable, std::set<int>& holders);
// Whether any thread of the process still runs.
bool Alive(int pid);
// Whether the system shows by other means than the process list that the file runs: Windows
// refuses to delete a running executable; Linux has no such sign.
bool ExecutableHeldOtherwise(const std::string& executable);
// Ends the process at once; whether it was ended.
bool Kill(int pid);
// Ends the calling process at once, as a crash or a power cut would.
void KillSelf();

// The system interface (system.cpp)

// Starts a program that runs on after the launcher ends.
Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args, const StartOptions& options);
// The program and arguments that hand a URL to the desktop's default handler.
struct Command {
    std::string program;
    std::vector<std::string> args;
};
Command UrlHandler(const std::string& url);

// Sockets (socket.cpp). Numbers are descriptors on Linux and SOCKETs on Windows; failures are
// told as errno values (Winsock's codes translated), interruptions are resumed.

// "127.0.0.1:<port>", as the socket messages name an end.
std::string Endpoint(std::uint16_t port);

// What one accept did: the new socket, else the errno value of the failure. A receive that
// moves 0 bytes tells that the peer has closed its side.
struct Accepted {
    int fd = -1;
    int error = 0;
};
enum class Receive {
    Wait,    // waits until bytes arrive or the peer closes
    Peek,    // the same, and the bytes stay to be read again
    NoWait,  // EAGAIN when nothing has arrived
};
Transfer ReceiveSome(int fd, char* buffer, std::size_t size, Receive how);
// Sends what one call takes; a peer that has gone is an error, never a signal.
Transfer SendSome(int fd, const char* data, std::size_t size);
// Asked without waiting: whether the peer has closed its side or the socket has failed.
bool PeerHasGone(int fd);
// Waits up to the time-out for something to read (or the peer's close); true as well when a
// signal cut the wait short, so the caller reads without waiting and looks again.
Result<bool> WaitReadable(int fd, std::chrono::milliseconds timeout);
// Takes a waiting connection; EAGAIN when a listener that does not wait has none. The new
// socket waits on its reads whatever the listener's mode.
Accepted AcceptOne(int fd);
Result<void> SetNonBlocking(int fd, bool nonBlocking);
// Ends the sending side. Fails with "shutdown: <reason>".
Result<void> ShutdownSending(int fd);
// The errno value of a failed close, or 0.
int CloseSocket(int fd);

}  // namespace launcher::platform::backend
