// Loopback TCP for the single-instance channel and the game-client link: listeners on
// 127.0.0.1, connections that write every byte without raising SIGPIPE, and the check that a
// peer belongs to the same operating-system user as the launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher::platform {

class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to 127.0.0.1:port, giving up after the time-out.
    static Result<std::unique_ptr<Connection>> Dial(std::uint16_t port, std::chrono::milliseconds timeout);

    // Writes every byte, continuing after short writes. Writers are serialised so that two
    // links sent at once never interleave.
    Result<void> WriteAll(std::string_view data);
    // Reads until the other side closes.
    Result<std::string> ReadToEnd();
    // Reads through a buffer of the given size up to and including the first line feed.
    Result<std::string> ReadLine(size_t bufferSize = 4096);
    Result<void> Close();

    // Whether the peer's socket belongs to the user this process runs as.
    Result<bool> PeerIsSameUser() const;

    int Fd() const { return m_fd; }

private:
    int m_fd;
    std::mutex m_writeMutex;
};

class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on 127.0.0.1:port with SO_REUSEADDR (a restart must not fail on TIME_WAIT) and
    // without SO_REUSEPORT (two launchers must never share a port).
    static Result<std::unique_ptr<Listener>> Listen(std::uint16_t port);

    Result<std::unique_ptr<Connection>> Accept();
    // Wakes a blocked Accept, which then fails; safe to call from another thread.
    void Shutdown();
    Result<void> Close();
    std::uint16_t Port() const { return m_port; }

private:
    Listener(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd;
    std::uint16_t m_port;
};

}  // namespace launcher::platform
