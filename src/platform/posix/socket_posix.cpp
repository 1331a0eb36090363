#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace launcher::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::string endpoint(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// /proc/net/tcp writes an IPv4 endpoint as the address in host byte order and the port, both
// in upper-case hexadecimal.
std::string procEndpoint(const sockaddr_in& addr) {
    return fmt::format("{:08X}:{:04X}", addr.sin_addr.s_addr, ntohs(addr.sin_port));
}

}  // namespace

Connection::~Connection() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<std::unique_ptr<Connection>> Connection::Dial(std::uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(SystemError("dial tcp", endpoint(port), errno));
    auto conn = std::make_unique<Connection>(fd);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return Fail(SystemError("dial tcp", endpoint(port) + ": connect", errno));
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready == 0) return Fail(Error(fmt::format("dial tcp {}: i/o timeout", endpoint(port))));
        if (ready < 0) return Fail(SystemError("dial tcp", endpoint(port), errno));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Fail(SystemError("dial tcp", endpoint(port) + ": connect", err));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return conn;
}

Result<void> Connection::WriteAll(std::string_view data) {
    std::lock_guard lock(m_writeMutex);
    // A peer that has already closed its end would swallow the first write without an error;
    // report it now so the link is not lost silently.
    pollfd p{m_fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return Fail(SystemError("write", "", EPIPE));
    }
    while (!data.empty()) {
        // MSG_NOSIGNAL: a client that has gone away is an error to report, never a signal
        // that ends the launcher.
        const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SystemError("write", "", errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> Connection::ReadToEnd() {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SystemError("read", "", errno));
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

Result<std::string> Connection::ReadLine(size_t bufferSize) {
    // Peek through the buffer so that nothing after the line feed is consumed: the connection
    // stays usable for whatever the client sends later.
    std::string out;
    std::string buffer(bufferSize, '\0');
    while (true) {
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SystemError("read", "", errno));
        }
        if (n == 0) return Fail(Error("EOF"));
        const std::string_view got(buffer.data(), static_cast<size_t>(n));
        const size_t lf = got.find('\n');
        const size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
        ssize_t consumed;
        do {
            consumed = ::recv(m_fd, buffer.data(), take, 0);
        } while (consumed < 0 && errno == EINTR);
        if (consumed < 0) return Fail(SystemError("read", "", errno));
        out.append(buffer.data(), static_cast<size_t>(consumed));
        if (lf != std::string_view::npos) return out;
    }
}

Result<void> Connection::Close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(SystemError("close", "", errno));
    return {};
}

Result<bool> Connection::PeerIsSameUser() const {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return Fail(SystemError("getsockname", "", errno));
    }
    len = sizeof peer;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        return Fail(SystemError("getpeername", "", errno));
    }
    // The peer's own socket is the line whose local end is our remote end and the reverse.
    const std::string wantLocal = procEndpoint(peer);
    const std::string wantRemote = procEndpoint(local);
    std::ifstream table("/proc/net/tcp");
    if (!table) return Fail(SystemError("open", "/proc/net/tcp", errno));
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (localAddr == wantLocal && remoteAddr == wantRemote) {
            return static_cast<uid_t>(std::stoul(uid)) == ::geteuid();
        }
    }
    return Fail(Error("peer socket not found in /proc/net/tcp"));
}

Listener::~Listener() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SystemError("listen tcp", endpoint(port), errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(SystemError("listen tcp", endpoint(port), err));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<Listener>(new Listener(fd, ntohs(bound.sin_port)));
}

Result<std::unique_ptr<Connection>> Listener::Accept() {
    while (true) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_unique<Connection>(fd);
        if (errno == EINTR) continue;
        return Fail(SystemError("accept tcp", endpoint(m_port), errno));
    }
}

void Listener::Shutdown() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

Result<void> Listener::Close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(SystemError("close", "", errno));
    return {};
}

}  // namespace launcher::platform
