#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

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

Result<void> setNonBlocking(int fd, bool nonBlocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(SystemError("fcntl", "", errno));
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0) return Fail(SystemError("fcntl", "", errno));
    return {};
}

std::string endpoint(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// /proc/net/tcp writes an IPv4 endpoint as the address in host byte order and the port, both
// in upper-case hexadecimal.
std::string procEndpoint(const sockaddr_in& addr) {
    return fmt::format("{:08X}:{:04X}", addr.sin_addr.s_addr, ntohs(addr.sin_port));
}

// The same endpoint as /proc/net/tcp6 writes an IPv4-mapped address: four 32-bit words, each
// in host byte order, the last holding the IPv4 address.
std::string procEndpoint6(const sockaddr_in& addr) {
    return fmt::format("0000000000000000FFFF0000{:08X}:{:04X}", addr.sin_addr.s_addr, ntohs(addr.sin_port));
}

// The owner of the socket whose line in a /proc/net table holds `needle` (its local and remote
// endpoints, and for listeners the state), or nothing. The table is searched as one text: a
// launcher with many connections checks every new one, and parsing each line each time
// would cost the square of their number.
Result<std::optional<uid_t>> findOwner(const char* tablePath, const std::string& needle) {
    std::ifstream table(tablePath, std::ios::binary);
    if (!table) {
        // A kernel without IPv6 has no tcp6 table: nothing can be found there.
        if (errno == ENOENT) return std::optional<uid_t>();
        return Fail(SystemError("open", tablePath, errno));
    }
    std::ostringstream content;
    content << table.rdbuf();
    const std::string text = content.str();
    const size_t at = text.find(needle);
    if (at == std::string::npos) return std::optional<uid_t>();
    const size_t start = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
    const size_t end = text.find('\n', at);
    std::istringstream fields(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
        return Fail(Error(fmt::format("unreadable line in {}", tablePath)));
    }
    return std::optional<uid_t>(static_cast<uid_t>(std::stoul(uid)));
}

// Asks the kernel's socket diagnostics for the owner of one TCP socket, named by its local and
// remote ends: one exact look-up, however many sockets the machine has. Nothing when no such
// socket exists; an error when the facility is not there, so the caller can read the /proc
// tables instead.
Result<std::optional<uid_t>> diagOwner(const sockaddr_in& local, const sockaddr_in& remote, bool mapped) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return Fail(SystemError("socket", "netlink sock_diag", errno));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = mapped ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    if (mapped) {
        // ::ffff:a.b.c.d: the third 32-bit word is 0000ffff in network order.
        message.request.id.idiag_src[2] = htonl(0xffff);
        message.request.id.idiag_dst[2] = htonl(0xffff);
        message.request.id.idiag_src[3] = local.sin_addr.s_addr;
        message.request.id.idiag_dst[3] = remote.sin_addr.s_addr;
    } else {
        message.request.id.idiag_src[0] = local.sin_addr.s_addr;
        message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    }
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int err = errno;
        ::close(nl);
        return Fail(SystemError("send", "netlink sock_diag", err));
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
        n = ::recv(nl, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(nl);
    if (n < 0) return Fail(SystemError("recv", "netlink sock_diag", err));
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (e->error == -ENOENT) return std::optional<uid_t>();
            return Fail(SystemError("sock_diag", "", -e->error));
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            return std::optional<uid_t>(static_cast<uid_t>(d->idiag_uid));
        }
    }
    return std::optional<uid_t>();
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
    (void)setNonBlocking(fd, false);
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

Result<std::string> Connection::ReadToEnd(size_t limit) {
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
        if (out.size() > limit) return Fail(Error(fmt::format("message longer than {} bytes", limit)));
    }
}

Result<std::string> Connection::ReadLine(size_t bufferSize, size_t limit) {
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
        if (out.size() > limit) return Fail(Error(fmt::format("message longer than {} bytes", limit)));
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
    // The peer's own socket is the one whose local end is our remote end and the reverse: an
    // IPv4 socket, or a dual-stack IPv6 one in the mapped form. The kernel's diagnostics answer
    // for one socket at once; where they are missing the /proc tables are searched.
    auto viaDiag = diagOwner(peer, local, false);
    if (viaDiag && !*viaDiag) viaDiag = diagOwner(peer, local, true);
    if (viaDiag) {
        if (!*viaDiag) return Fail(Error("peer socket not found"));
        return **viaDiag == ::geteuid();
    }
    auto owner = findOwner("/proc/net/tcp", std::string(" ").append(procEndpoint(peer)).append(" ").append(procEndpoint(local)).append(" "));
    if (!owner) return Fail(std::move(owner.error()));
    if (!*owner) {
        owner = findOwner("/proc/net/tcp6",
                          std::string(" ").append(procEndpoint6(peer)).append(" ").append(procEndpoint6(local)).append(" "));
        if (!owner) return Fail(std::move(owner.error()));
    }
    if (!*owner) return Fail(Error("peer socket not found in /proc/net/tcp or /proc/net/tcp6"));
    return **owner == ::geteuid();
}

Result<void> Connection::CloseWrite() {
    if (::shutdown(m_fd, SHUT_WR) != 0) return Fail(SystemError("shutdown", "", errno));
    return {};
}

Result<bool> Connection::WaitForPeerClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Fail(SystemError("poll", "", errno));
        }
        if (ready == 0) return false;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // A reset is the peer going away too.
            if (errno == ECONNRESET) return true;
            return Fail(SystemError("read", "", errno));
        }
    }
}

Result<void> Connection::SetNonBlocking(bool nonBlocking) { return setNonBlocking(m_fd, nonBlocking); }

Result<Connection::Available> Connection::ReadAvailable(std::string& out, size_t limit) {
    Available got;
    char buffer[16384];
    while (got.bytes < limit) {
        const size_t want = std::min(sizeof buffer, limit - got.bytes);
        const ssize_t n = ::recv(m_fd, buffer, want, MSG_DONTWAIT);
        if (n == 0) {
            got.end = true;
            return got;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return got;
            return Fail(SystemError("read", "", errno));
        }
        out.append(buffer, static_cast<size_t>(n));
        got.bytes += static_cast<size_t>(n);
    }
    return got;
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

Result<std::unique_ptr<Connection>> Listener::TryAccept() {
    while (true) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_unique<Connection>(fd);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unique_ptr<Connection>();
        return Fail(SystemError("accept tcp", endpoint(m_port), errno));
    }
}

Result<void> Listener::SetNonBlocking() { return setNonBlocking(m_fd, true); }

Result<void> Listener::Close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(SystemError("close", "", errno));
    return {};
}

Result<std::unique_ptr<Poller>> Poller::Create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(SystemError("eventfd", "", errno));
    return std::unique_ptr<Poller>(new Poller(fd));
}

Poller::~Poller() { ::close(m_fd); }

void Poller::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof one);
}

Result<bool> Poller::Wait(std::vector<Item>& items, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(items.size() + 1);
    fds.push_back(pollfd{m_fd, POLLIN, 0});
    for (const Item& item : items) fds.push_back(pollfd{item.fd, POLLIN, 0});
    int ready;
    do {
        ready = ::poll(fds.data(), fds.size(), timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Fail(SystemError("poll", "", errno));
    for (size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i + 1].revents != 0;
    if (fds[0].revents == 0) return false;
    std::uint64_t count = 0;
    (void)!::read(m_fd, &count, sizeof count);
    return true;
}

}  // namespace launcher::platform
