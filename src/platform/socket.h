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
#include <vector>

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
    // Reads until the other side closes; more than `limit` bytes fail with "message longer
    // than <limit> bytes".
    Result<std::string> ReadToEnd(size_t limit);
    // Reads through a buffer of the given size up to and including the first line feed; a
    // line longer than `limit` bytes fails the same way.
    Result<std::string> ReadLine(size_t bufferSize, size_t limit);
    Result<void> Close();

    // Whether the peer's socket belongs to the user this process runs as: the one socket whose
    // ends are this connection's ends the other way round, looked up by both ends. It works
    // from either side: a listener asks about the program that connected, a program that
    // connected asks about the listener's side (the accepted socket has the listener's owner).
    // The peer may be an IPv4 socket or an IPv6 one that takes IPv4 connections (an
    // IPv4-mapped address, as a listener on :: or ::ffff:0.0.0.0 has). Fails when that socket
    // is not found; callers take a failure as "not the same user".
    Result<bool> PeerIsSameUser() const;

    // Ends the sending side: the peer reads end of stream, and the socket stays this
    // process's own until it is closed.
    Result<void> CloseWrite();
    // Reads and drops whatever arrives until the peer closes, or until the time-out; true when
    // the peer closed.
    Result<bool> WaitForPeerClose(std::chrono::milliseconds timeout);

    // Switches reads to not waiting (ReadAvailable) or back to waiting.
    Result<void> SetNonBlocking(bool nonBlocking);
    // Appends what has arrived, at most `limit` bytes, without waiting. `end` tells that the
    // peer has closed its sending side and everything before it has been read.
    struct Available {
        size_t bytes = 0;
        bool end = false;
    };
    Result<Available> ReadAvailable(std::string& out, size_t limit);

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
    // With the listener switched to not waiting: the next waiting connection, or null when
    // none waits.
    Result<std::unique_ptr<Connection>> TryAccept();
    Result<void> SetNonBlocking();
    int Fd() const { return m_fd; }
    Result<void> Close();
    std::uint16_t Port() const { return m_port; }

private:
    Listener(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd;
    std::uint16_t m_port;
};

// Waits for any of a set of sockets to have something to read, or for another thread to
// wake it. One thread waits; any thread may wake it.
class Poller {
public:
    static Result<std::unique_ptr<Poller>> Create();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    struct Item {
        int fd = -1;
        bool ready = false;  // set by Wait: readable, closed or failed
    };
    // Waits until an item is ready, the time-out passes (negative: no time-out) or Wake is
    // called; returns whether it was woken.
    Result<bool> Wait(std::vector<Item>& items, std::chrono::milliseconds timeout);
    void Wake();

private:
    explicit Poller(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace launcher::platform
