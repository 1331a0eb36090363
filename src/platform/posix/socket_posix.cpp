// The Linux side of the loopback sockets: the calls on descriptors, and the owner of a peer's
// socket from the kernel's socket diagnostics (or, where they are missing, its /proc tables).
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

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/backend.h"
#include "platform/tcp_table.h"

namespace launcher::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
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
    // Without the dump flag the request names one socket, so the kernel answers with that socket
    // or with an error message.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = mapped ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the request does not narrow the search by TCP state.
    message.request.idiag_states = ~0u;
    // The request takes ports and addresses in network order, as sockaddr_in already holds them,
    // so nothing is swapped.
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
    // The cookie would name one particular socket instance; this value tells the kernel not to
    // compare it.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The port id stays zero, which addresses the message to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int err = errno;
        ::close(nl);
        return Fail(SystemError("send", "netlink sock_diag", err));
    }
    // The replies are read in place through nlmsghdr pointers, so the buffer needs that type's
    // alignment.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
        n = ::recv(nl, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    // close may change errno, so it is saved first; it is used only when n is negative.
    const int err = errno;
    ::close(nl);
    if (n < 0) return Fail(SystemError("recv", "netlink sock_diag", err));
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // The kernel sends errors negated. ENOENT means the query worked and found no socket,
            // which is an empty answer and not a failure, so the caller can go on to the mapped
            // form.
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

namespace backend {

// Peek leaves the bytes queued for the next receive. NoWait returns at once, with EAGAIN when
// nothing is there, even on a blocking socket. A count of 0 for a non-empty buffer means the peer
// has finished sending.
Transfer ReceiveSome(int fd, char* buffer, size_t size, Receive how) {
    const int flags = how == Receive::Peek ? MSG_PEEK : how == Receive::NoWait ? MSG_DONTWAIT : 0;
    while (true) {
        const ssize_t n = ::recv(fd, buffer, size, flags);
        if (n >= 0) return Transfer{static_cast<size_t>(n), 0};
        if (errno != EINTR) return Transfer{0, errno};
    }
}

Transfer SendSome(int fd, const char* data, size_t size) {
    while (true) {
        // MSG_NOSIGNAL: a client that has gone away is an error to report, never a signal
        // that ends the launcher.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return Transfer{static_cast<size_t>(n), 0};
        if (errno != EINTR) return Transfer{0, errno};
    }
}

// The zero timeout makes this a look without waiting. POLLRDHUP also appears when the peer has
// shut down only its sending side, so true does not prove that it stopped reading. A failed poll
// counts as not gone.
bool PeerHasGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A negative timeout waits without limit. True means the wait ended before the timeout, by data, a
// hang-up, an error or a signal, so it does not promise that bytes are there.
Result<bool> WaitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (ready < 0) {
        if (errno == EINTR) return true;
        return Fail(SystemError("poll", "", errno));
    }
    return ready > 0;
}

// Does not retry: an interrupted call hands EINTR to the caller. On Linux the new socket does not
// inherit the listener's non-blocking mode or close-on-exec flag, so the latter is asked for here.
Accepted AcceptOne(int fd) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return Accepted{-1, errno};
    return Accepted{accepted, 0};
}

Result<void> SetNonBlocking(int fd, bool nonBlocking) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // one bit is changed.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(SystemError("fcntl", "", errno));
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0) return Fail(SystemError("fcntl", "", errno));
    return {};
}

// Ends only the sending direction: the peer reads the end of the stream, and its answer can still
// be received.
Result<void> ShutdownSending(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) return Fail(SystemError("shutdown", "", errno));
    return {};
}

int CloseSocket(int fd) { return ::close(fd) != 0 ? errno : 0; }

}  // namespace backend

Result<std::unique_ptr<Connection>> Connection::Dial(std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string endpoint = backend::Endpoint(port);
    // Non-blocking so that the timeout can bound the connect; the socket is switched back to
    // blocking before it is returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(SystemError("dial tcp", endpoint, errno));
    auto conn = std::make_unique<Connection>(fd);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means the connect goes on in the background; another error is final.
        if (errno != EINPROGRESS) return Fail(SystemError("dial tcp", endpoint + ": connect", errno));
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready == 0) return Fail(Error(fmt::format("dial tcp {}: i/o timeout", endpoint)));
        if (ready < 0) return Fail(SystemError("dial tcp", endpoint, errno));
        // The socket turns writable when the connect ends, whether it succeeded or failed;
        // SO_ERROR holds the outcome, with 0 for success.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Fail(SystemError("dial tcp", endpoint + ": connect", err));
    }
    (void)backend::SetNonBlocking(fd, false);
    return conn;
}

// If this end is port 8080 and the peer is port 40000, the socket looked for has local port 40000
// and remote port 8080. The owner's user id is compared with this process's effective one. A peer
// socket that cannot be found is an error, not a false.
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
    // The mapped form is tried only when the first query worked and found nothing; if the facility
    // itself failed, the tables are searched at once.
    if (viaDiag && !*viaDiag) viaDiag = diagOwner(peer, local, true);
    if (viaDiag) {
        if (!*viaDiag) return Fail(Error("peer socket not found"));
        return **viaDiag == ::geteuid();
    }
    // Here the addresses stay in network order, while the ports are turned to host order.
    auto row = FindTcpSocket("", TcpEnd{peer.sin_addr.s_addr, ntohs(peer.sin_port)},
                             TcpEnd{local.sin_addr.s_addr, ntohs(local.sin_port)});
    if (!row) return Fail(std::move(row.error()));
    if (!*row) return Fail(Error("peer socket not found in /proc/net/tcp or /proc/net/tcp6"));
    return (*row)->uid == ::geteuid();
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SystemError("listen tcp", backend::Endpoint(port), errno));
    // Lets a restarted program bind its port again while old connections still sit in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(SystemError("listen tcp", backend::Endpoint(port), err));
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the bound
    // socket.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<Listener>(new Listener(fd, ntohs(bound.sin_port)));
}

Result<std::unique_ptr<Poller>> Poller::Create() {
    // Non-blocking, so that reading a counter at zero returns instead of hanging.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(SystemError("eventfd", "", errno));
    return std::unique_ptr<Poller>(new Poller(fd));
}

// Adds one to the counter, which stays above zero until Wait reads it. A wake sent before Wait
// starts is therefore not lost, and several wakes in a row end one Wait.
void Poller::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof one);
}

// Returns true when Wake was called and false when only sockets were ready or the time ran out;
// the ready marks are set in either case. A negative timeout waits without limit.
Result<bool> Poller::Wait(std::vector<Item>& items, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(items.size() + 1);
    // The counter takes slot 0, so items[i] belongs to fds[i + 1] below.
    fds.push_back(pollfd{m_fd, POLLIN, 0});
    for (const Item& item : items) fds.push_back(pollfd{item.fd, POLLIN, 0});
    int ready;
    do {
        ready = ::poll(fds.data(), fds.size(), timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Fail(SystemError("poll", "", errno));
    // Hang-ups and errors count as ready too, so the owner of the socket finds them on its next
    // call.
    for (size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i + 1].revents != 0;
    if (fds[0].revents == 0) return false;
    // Reading sets the counter back to zero; otherwise each later Wait would return at once.
    std::uint64_t count = 0;
    (void)!::read(m_fd, &count, sizeof count);
    return true;
}

}  // namespace launcher::platform
