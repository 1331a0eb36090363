// The Windows side of the loopback sockets, on Winsock. Listeners take their port with
// SO_EXCLUSIVEADDRUSE, Windows' way of keeping a second program off a port that one holds.
// The owner of a peer's socket comes from the TCP table with owning processes, then from that
// process's user. Under Wine that table names no process (every owner reads 0) and every Unix
// user's token carries the same SID, so there the owner comes from the host's own socket
// tables instead (tcp_table.h): the Unix user of the socket, compared with the one this
// process runs as.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/backend.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/tcp_table.h"
#include "platform/windows/text_windows.h"

namespace launcher::platform {

namespace {

// Winsock starts once for the process and stays up until it ends.
void startWinsock() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int number(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

int errnoFor(int wsa) {
    switch (wsa) {
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEACCES: return EACCES;
        case WSAEWOULDBLOCK: return EAGAIN;
        case WSAEINTR: return EINTR;
        case WSAENOTCONN: return ENOTCONN;
        case WSAESHUTDOWN: return EPIPE;
        case WSAENOTSOCK: return EBADF;
        case WSAEINVAL: return EINVAL;
        case WSAEMFILE: return EMFILE;
        case WSAENOBUFS: return ENOBUFS;
        default: return EIO;
    }
}

Error socketError(std::string_view op, std::string_view what, int wsa = WSAGetLastError()) {
    return SystemError(op, what, errnoFor(wsa));
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Whether the socket can be read (or has closed): 1, 0 when the time-out passed first, or
// SOCKET_ERROR. A negative time-out waits without end.
int selectReadable(int fd, long timeoutMs) {
    fd_set read;
    FD_ZERO(&read);
    FD_SET(sock(fd), &read);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, &read, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
}

// At most what one Winsock call takes.
int part(size_t size) { return static_cast<int>(std::min<size_t>(size, 1 << 30)); }

// The user that a process runs as, as a SID; nothing when the process cannot be asked.
std::optional<std::vector<unsigned char>> userOf(DWORD pid) {
    win::Handle process(pid == GetCurrentProcessId() ? nullptr
                                                      : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE target = pid == GetCurrentProcessId() ? GetCurrentProcess() : process.get();
    if (pid != GetCurrentProcessId() && !process.valid()) return std::nullopt;
    HANDLE tokenHandle = nullptr;
    if (!OpenProcessToken(target, TOKEN_QUERY, &tokenHandle)) return std::nullopt;
    win::Handle token(tokenHandle);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(sid, sid + length);
}

bool sameUserAsMe(DWORD pid) {
    static const std::optional<std::vector<unsigned char>> me = userOf(GetCurrentProcessId());
    const auto them = userOf(pid);
    return me && them && *me == *them;
}

// The TCP table of one family's sockets with their owning processes: MIB_TCPTABLE_OWNER_PID
// for AF_INET, MIB_TCP6TABLE_OWNER_PID for AF_INET6, where the connections of a listener on ::
// that takes IPv4 connections are, with IPv4-mapped addresses.
template <typename Table>
auto tcpTable(ULONG family) -> Result<std::vector<std::remove_cvref_t<decltype(Table::table[0])>>> {
    using Row = std::remove_cvref_t<decltype(Table::table[0])>;
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    // A system without IPv6 has no such table: nothing can be found there.
    if (rc == ERROR_NOT_SUPPORTED && family == AF_INET6) return std::vector<Row>();
    if (rc != NO_ERROR) return Fail(win::WindowsError("GetExtendedTcpTable", "", rc));
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    return std::vector<Row>(table->table, table->table + table->dwNumEntries);
}

// Whether the IPv6 address is the IPv4 one in its mapped form (::ffff:a.b.c.d).
bool isMapped(const UCHAR (&address)[16], std::uint32_t ipv4) {
    static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address, prefix, sizeof prefix) == 0 && std::memcmp(address + 12, &ipv4, 4) == 0;
}

// Under Wine, ntdll carries Wine's own exports beside the Windows ones.
bool underWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// Wine's path to the root of the host's file system.
constexpr std::string_view kHostRoot = "//?/unix";

// The Unix user this process runs as (the effective one, which owns the sockets it opens).
Result<std::uint32_t> hostUser() {
    auto status = ReadFile(std::string(kHostRoot) + "/proc/self/status", 1024 * 1024);
    if (!status) return Fail(std::move(status.error()));
    const size_t at = status->find("\nUid:");
    if (at == std::string::npos) return Fail(Error("no Uid line in /proc/self/status"));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (std::sscanf(status->c_str() + at + 1, "Uid: %lu %lu", &real, &effective) != 2) {
        return Fail(Error("unreadable Uid line in /proc/self/status"));
    }
    return static_cast<std::uint32_t>(effective);
}

// Whether the peer's socket in the host's TCP tables is held by this process's Unix user.
Result<bool> hostOwnerIsMe(const TcpEnd& peer, const TcpEnd& local) {
    auto me = hostUser();
    if (!me) return Fail(std::move(me.error()));
    auto row = FindTcpSocket(kHostRoot, peer, local);
    if (!row) return Fail(std::move(row.error()));
    // A socket that no process holds any more (closed, in TIME_WAIT or left in FIN_WAIT) has
    // no owner to go by.
    if (!*row || (*row)->inode == 0) return Fail(Error("peer socket not found in the TCP table"));
    return (*row)->uid == *me;
}

}  // namespace

namespace backend {

Transfer ReceiveSome(int fd, char* buffer, size_t size, Receive how) {
    // Only what has arrived: a socket with nothing to read is left alone.
    if (how == Receive::NoWait) {
        const int ready = selectReadable(fd, 0);
        if (ready == SOCKET_ERROR) return Transfer{0, errnoFor(WSAGetLastError())};
        if (ready == 0) return Transfer{0, EAGAIN};
    }
    const int n = recv(sock(fd), buffer, part(size), how == Receive::Peek ? MSG_PEEK : 0);
    if (n == SOCKET_ERROR) return Transfer{0, errnoFor(WSAGetLastError())};
    return Transfer{static_cast<size_t>(n), 0};
}

Transfer SendSome(int fd, const char* data, size_t size) {
    const int n = send(sock(fd), data, part(size), 0);
    if (n == SOCKET_ERROR) return Transfer{0, errnoFor(WSAGetLastError())};
    return Transfer{static_cast<size_t>(n), 0};
}

bool PeerHasGone(int fd) {
    if (selectReadable(fd, 0) <= 0) return false;
    char probe;
    const int n = recv(sock(fd), &probe, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

Result<bool> WaitReadable(int fd, std::chrono::milliseconds timeout) {
    const int ready = selectReadable(fd, static_cast<long>(timeout.count()));
    if (ready == SOCKET_ERROR) return Fail(socketError("poll", ""));
    return ready > 0;
}

Accepted AcceptOne(int fd) {
    const SOCKET s = accept(sock(fd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return Accepted{-1, errnoFor(WSAGetLastError())};
    // An accepted socket inherits the listener's mode; connections start waiting.
    u_long mode = 0;
    ioctlsocket(s, FIONBIO, &mode);
    return Accepted{number(s), 0};
}

Result<void> SetNonBlocking(int fd, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    if (ioctlsocket(sock(fd), FIONBIO, &mode) != 0) return Fail(socketError("ioctlsocket", ""));
    return {};
}

Result<void> ShutdownSending(int fd) {
    if (shutdown(sock(fd), SD_SEND) != 0) return Fail(socketError("shutdown", ""));
    return {};
}

// closesocket, unlike shutdown, wakes a thread blocked in accept.
int CloseSocket(int fd) { return closesocket(sock(fd)) != 0 ? errnoFor(WSAGetLastError()) : 0; }

}  // namespace backend

Result<std::unique_ptr<Connection>> Connection::Dial(std::uint16_t port, std::chrono::milliseconds timeout) {
    startWinsock();
    const std::string endpoint = backend::Endpoint(port);
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Fail(socketError("dial tcp", endpoint));
    auto conn = std::make_unique<Connection>(number(s));
    (void)backend::SetNonBlocking(conn->m_fd, true);
    const sockaddr_in addr = loopback(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int wsa = WSAGetLastError();
        if (wsa != WSAEWOULDBLOCK) return Fail(socketError("dial tcp", endpoint + ": connect", wsa));
        fd_set write;
        fd_set failed;
        FD_ZERO(&write);
        FD_ZERO(&failed);
        FD_SET(s, &write);
        FD_SET(s, &failed);
        const long ms = static_cast<long>(timeout.count());
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int ready = select(0, nullptr, &write, &failed, &tv);
        if (ready == 0) return Fail(Error(fmt::format("dial tcp {}: i/o timeout", endpoint)));
        if (ready == SOCKET_ERROR) return Fail(socketError("dial tcp", endpoint));
        int err = 0;
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0 || FD_ISSET(s, &failed)) {
            return Fail(socketError("dial tcp", endpoint + ": connect", err != 0 ? err : WSAECONNREFUSED));
        }
    }
    (void)backend::SetNonBlocking(conn->m_fd, false);
    return conn;
}

Result<bool> Connection::PeerIsSameUser() const {
    sockaddr_in local{};
    sockaddr_in peer{};
    int len = sizeof local;
    if (getsockname(sock(m_fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return Fail(socketError("getsockname", ""));
    }
    len = sizeof peer;
    if (getpeername(sock(m_fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        return Fail(socketError("getpeername", ""));
    }
    // The peer's own socket is the row whose local end is our remote end and the reverse.
    if (underWine()) {
        return hostOwnerIsMe(TcpEnd{peer.sin_addr.s_addr, ntohs(peer.sin_port)},
                             TcpEnd{local.sin_addr.s_addr, ntohs(local.sin_port)});
    }
    auto table = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (!table) return Fail(std::move(table.error()));
    for (const MIB_TCPROW_OWNER_PID& row : *table) {
        if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
            return sameUserAsMe(row.dwOwningPid);
        }
    }
    auto table6 = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!table6) return Fail(std::move(table6.error()));
    for (const MIB_TCP6ROW_OWNER_PID& row : *table6) {
        if (isMapped(row.ucLocalAddr, peer.sin_addr.s_addr) && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            isMapped(row.ucRemoteAddr, local.sin_addr.s_addr) && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
            return sameUserAsMe(row.dwOwningPid);
        }
    }
    return Fail(Error("peer socket not found in the TCP tables"));
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::uint16_t port) {
    startWinsock();
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Fail(socketError("listen tcp", backend::Endpoint(port)));
    // Windows lets a port be taken while in TIME_WAIT without SO_REUSEADDR, which on Windows
    // would let a second program share the port; exclusive use keeps it to one.
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in addr = loopback(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, SOMAXCONN) != 0) {
        const int wsa = WSAGetLastError();
        closesocket(s);
        return Fail(socketError("listen tcp", backend::Endpoint(port), wsa));
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<Listener>(new Listener(number(s), ntohs(bound.sin_port)));
}

// The poller's wake-up is a datagram to a loopback socket of its own, which select watches
// beside the items: Windows has no event that select can wait on together with sockets.
Result<std::unique_ptr<Poller>> Poller::Create() {
    startWinsock();
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Fail(socketError("socket", "poller"));
    const sockaddr_in addr = loopback(0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int wsa = WSAGetLastError();
        closesocket(s);
        return Fail(socketError("bind", "poller", wsa));
    }
    u_long mode = 1;
    ioctlsocket(s, FIONBIO, &mode);
    return std::unique_ptr<Poller>(new Poller(number(s)));
}

void Poller::Wake() {
    sockaddr_in self{};
    int len = sizeof self;
    if (getsockname(sock(m_fd), reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
    const char one = 1;
    sendto(sock(m_fd), &one, 1, 0, reinterpret_cast<const sockaddr*>(&self), len);
}

Result<bool> Poller::Wait(std::vector<Item>& items, std::chrono::milliseconds timeout) {
    fd_set read;
    FD_ZERO(&read);
    FD_SET(sock(m_fd), &read);
    for (const Item& item : items) FD_SET(sock(item.fd), &read);
    const long ms = static_cast<long>(timeout.count());
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int ready = select(0, &read, nullptr, nullptr, ms < 0 ? nullptr : &tv);
    if (ready == SOCKET_ERROR) return Fail(socketError("poll", ""));
    for (Item& item : items) item.ready = FD_ISSET(sock(item.fd), &read) != 0;
    if (!FD_ISSET(sock(m_fd), &read)) return false;
    char drain[64];
    while (recv(sock(m_fd), drain, sizeof drain, 0) > 0) {
    }
    return true;
}

}  // namespace launcher::platform
