// The Windows side of the loopback sockets, on Winsock. Listeners take their port with
// SO_EXCLUSIVEADDRUSE, Windows' way of keeping a second program off a port that one holds.
// The owner of a peer's socket comes from the TCP table with owning processes, then from that
// process's user. Under Wine that table names no process (every owner reads 0) and every Unix
// user's token carries the same SID, so there the owner comes from the host's own socket
// table instead: the Unix user of each socket, compared with the one this process runs as.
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
#include <vector>

#include <fmt/format.h>

#include "platform/socket.h"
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

std::string endpoint(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

Result<void> setNonBlocking(int fd, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    if (ioctlsocket(sock(fd), FIONBIO, &mode) != 0) return Fail(socketError("ioctlsocket", ""));
    return {};
}

// Waits until the socket can be read (or has closed); false when the time-out passed first.
// A negative time-out waits without end.
Result<bool> waitReadable(int fd, int timeoutMs) {
    fd_set read;
    FD_ZERO(&read);
    FD_SET(sock(fd), &read);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(0, &read, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
    if (ready == SOCKET_ERROR) return Fail(socketError("poll", ""));
    return ready > 0;
}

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

// The TCP table of IPv4 sockets with their owning processes.
Result<std::vector<MIB_TCPROW_OWNER_PID>> tcpTable(TCP_TABLE_CLASS kind) {
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
    }
    if (rc != NO_ERROR) return Fail(win::WindowsError("GetExtendedTcpTable", "", rc));
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

// The TCP table of IPv6 sockets with their owning processes: the connections of a listener on
// :: that takes IPv4 connections are there, with IPv4-mapped addresses.
Result<std::vector<MIB_TCP6ROW_OWNER_PID>> tcp6Table(TCP_TABLE_CLASS kind) {
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET6, kind, 0);
    }
    // A system without IPv6 has no such table: nothing can be found there.
    if (rc == ERROR_NOT_SUPPORTED) return std::vector<MIB_TCP6ROW_OWNER_PID>();
    if (rc != NO_ERROR) return Fail(win::WindowsError("GetExtendedTcpTable", "", rc));
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    return std::vector<MIB_TCP6ROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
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

// A file of the host's file system through Wine's path for it (\\?\unix\...), whole.
Result<std::string> readHostFile(const wchar_t* path, std::string_view name) {
    win::Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return Fail(win::LastError("open", name));
    std::string text;
    char buffer[16384];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return Fail(win::LastError("read", name));
        if (n == 0) return text;
        text.append(buffer, n);
    }
}

// The Unix user this process runs as (the effective one, which owns the sockets it opens).
Result<unsigned long> hostUser() {
    auto status = readHostFile(L"\\\\?\\unix\\proc\\self\\status", "/proc/self/status");
    if (!status) return Fail(std::move(status.error()));
    const size_t at = status->find("\nUid:");
    if (at == std::string::npos) return Fail(Error("no Uid line in /proc/self/status"));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (std::sscanf(status->c_str() + at + 1, "Uid: %lu %lu", &real, &effective) != 2) {
        return Fail(Error("unreadable Uid line in /proc/self/status"));
    }
    return effective;
}

// One row of the host's TCP tables: IPv4 ends (addresses as they lie in sin_addr.s_addr,
// ports in host order), the state, the owning Unix user and the socket's inode. A socket that
// no process holds any more (closed, in TIME_WAIT or left in FIN_WAIT) has inode 0 and no
// owner to go by.
struct HostRow {
    std::uint32_t localAddr = 0;
    unsigned localPort = 0;
    std::uint32_t remoteAddr = 0;
    unsigned remotePort = 0;
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned long long inode = 0;
};

constexpr unsigned HostListening = 0x0A;

// "0100007F:1F90" (IPv4) or a 32-digit IPv6 address; only IPv4 and IPv4-mapped addresses are
// taken, as the rest never reach a 127.0.0.1 listener.
bool parseHostEnd(std::string_view text, std::uint32_t& addr, unsigned& port) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() == 32) {
        // The IPv6 address as four 32-bit words; an IPv4-mapped one is 0, 0, 0xFFFF, the address.
        if (host.substr(0, 16) != "0000000000000000" || (host.substr(16, 8) != "FFFF0000" && host.substr(16, 8) != "ffff0000")) {
            return false;
        }
        host = host.substr(24);
    }
    if (host.size() != 8) return false;
    const std::string h(host);
    const std::string p(text.substr(colon + 1));
    char* end = nullptr;
    addr = static_cast<std::uint32_t>(std::strtoul(h.c_str(), &end, 16));
    if (*end != '\0') return false;
    port = static_cast<unsigned>(std::strtoul(p.c_str(), &end, 16));
    return *end == '\0' && !p.empty();
}

Result<std::vector<HostRow>> hostTcpTable() {
    std::vector<HostRow> rows;
    const struct {
        const wchar_t* path;
        const char* name;
    } tables[] = {{L"\\\\?\\unix\\proc\\net\\tcp", "/proc/net/tcp"}, {L"\\\\?\\unix\\proc\\net\\tcp6", "/proc/net/tcp6"}};
    for (const auto& table : tables) {
        auto text = readHostFile(table.path, table.name);
        if (!text) {
            // A host without IPv6 has no tcp6 table; the IPv4 one must be there.
            if (table.path == tables[1].path) continue;
            return Fail(std::move(text.error()));
        }
        size_t start = text->find('\n');  // the heading
        while (start != std::string::npos && start + 1 < text->size()) {
            const size_t end = text->find('\n', start + 1);
            const std::string line = text->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
            start = end;
            char local[64] = {};
            char remote[64] = {};
            HostRow row;
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %x %*s %*s %*s %lu %*s %llu", local, remote, &row.state,
                            &row.uid, &row.inode) != 5) {
                continue;
            }
            if (!parseHostEnd(local, row.localAddr, row.localPort)) continue;
            if (!parseHostEnd(remote, row.remoteAddr, row.remotePort)) continue;
            rows.push_back(row);
        }
    }
    return rows;
}

// Whether a socket of the host's table (found by `match`) is held by this process's Unix user.
template <typename Match>
Result<bool> hostOwnerIsMe(Match match, std::string_view missing) {
    auto me = hostUser();
    if (!me) return Fail(std::move(me.error()));
    auto rows = hostTcpTable();
    if (!rows) return Fail(std::move(rows.error()));
    for (const HostRow& row : *rows) {
        if (row.inode != 0 && match(row)) return row.uid == *me;
    }
    return Fail(Error(std::string(missing)));
}

}  // namespace

Connection::~Connection() {
    if (m_fd >= 0) closesocket(sock(m_fd));
}

Result<std::unique_ptr<Connection>> Connection::Dial(std::uint16_t port, std::chrono::milliseconds timeout) {
    startWinsock();
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Fail(socketError("dial tcp", endpoint(port)));
    auto conn = std::make_unique<Connection>(number(s));
    (void)setNonBlocking(conn->m_fd, true);
    const sockaddr_in addr = loopback(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int wsa = WSAGetLastError();
        if (wsa != WSAEWOULDBLOCK) return Fail(socketError("dial tcp", endpoint(port) + ": connect", wsa));
        fd_set write;
        fd_set failed;
        FD_ZERO(&write);
        FD_ZERO(&failed);
        FD_SET(s, &write);
        FD_SET(s, &failed);
        const long ms = static_cast<long>(timeout.count());
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int ready = select(0, nullptr, &write, &failed, &tv);
        if (ready == 0) return Fail(Error(fmt::format("dial tcp {}: i/o timeout", endpoint(port))));
        if (ready == SOCKET_ERROR) return Fail(socketError("dial tcp", endpoint(port)));
        int err = 0;
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0 || FD_ISSET(s, &failed)) {
            return Fail(socketError("dial tcp", endpoint(port) + ": connect", err != 0 ? err : WSAECONNREFUSED));
        }
    }
    (void)setNonBlocking(conn->m_fd, false);
    return conn;
}

Result<void> Connection::WriteAll(std::string_view data) {
    std::lock_guard lock(m_writeMutex);
    // A peer that has already closed its end would swallow the first write without an error;
    // report it now so the link is not lost silently.
    if (auto readable = waitReadable(m_fd, 0); readable && *readable) {
        char probe;
        const int n = recv(sock(m_fd), &probe, 1, MSG_PEEK);
        if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return Fail(SystemError("write", "", EPIPE));
    }
    while (!data.empty()) {
        const int part = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
        const int n = send(sock(m_fd), data.data(), part, 0);
        if (n == SOCKET_ERROR) return Fail(socketError("write", ""));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> Connection::ReadToEnd(size_t limit) {
    std::string out;
    char buffer[4096];
    while (true) {
        const int n = recv(sock(m_fd), buffer, sizeof buffer, 0);
        if (n == SOCKET_ERROR) return Fail(socketError("read", ""));
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > limit) return Fail(Error(fmt::format("message longer than {} bytes", limit)));
    }
}

Result<std::string> Connection::ReadLine(size_t bufferSize, size_t limit) {
    // Peek through the buffer so that nothing after the line feed is consumed.
    std::string out;
    std::string buffer(bufferSize, '\0');
    while (true) {
        const int n = recv(sock(m_fd), buffer.data(), static_cast<int>(buffer.size()), MSG_PEEK);
        if (n == SOCKET_ERROR) return Fail(socketError("read", ""));
        if (n == 0) return Fail(Error("EOF"));
        const std::string_view got(buffer.data(), static_cast<size_t>(n));
        const size_t lf = got.find('\n');
        const size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
        const int consumed = recv(sock(m_fd), buffer.data(), static_cast<int>(take), 0);
        if (consumed == SOCKET_ERROR) return Fail(socketError("read", ""));
        out.append(buffer.data(), static_cast<size_t>(consumed));
        if (lf != std::string_view::npos) return out;
        if (out.size() > limit) return Fail(Error(fmt::format("message longer than {} bytes", limit)));
    }
}

Result<void> Connection::Close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && closesocket(sock(fd)) != 0) return Fail(socketError("close", ""));
    return {};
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
        return hostOwnerIsMe(
            [&](const HostRow& row) {
                return row.localAddr == peer.sin_addr.s_addr && row.localPort == ntohs(peer.sin_port) &&
                       row.remoteAddr == local.sin_addr.s_addr && row.remotePort == ntohs(local.sin_port);
            },
            "peer socket not found in the TCP table");
    }
    auto table = tcpTable(TCP_TABLE_OWNER_PID_ALL);
    if (!table) return Fail(std::move(table.error()));
    for (const MIB_TCPROW_OWNER_PID& row : *table) {
        if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
            return sameUserAsMe(row.dwOwningPid);
        }
    }
    auto table6 = tcp6Table(TCP_TABLE_OWNER_PID_ALL);
    if (!table6) return Fail(std::move(table6.error()));
    for (const MIB_TCP6ROW_OWNER_PID& row : *table6) {
        if (isMapped(row.ucLocalAddr, peer.sin_addr.s_addr) && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            isMapped(row.ucRemoteAddr, local.sin_addr.s_addr) && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
            return sameUserAsMe(row.dwOwningPid);
        }
    }
    return Fail(Error("peer socket not found in the TCP tables"));
}

Result<void> Connection::CloseWrite() {
    if (shutdown(sock(m_fd), SD_SEND) != 0) return Fail(socketError("shutdown", ""));
    return {};
}

Result<bool> Connection::WaitForPeerClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto readable = waitReadable(m_fd, static_cast<int>(left.count()));
        if (!readable) return Fail(std::move(readable.error()));
        if (!*readable) return false;
        const int n = recv(sock(m_fd), buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n == SOCKET_ERROR) {
            const int wsa = WSAGetLastError();
            if (wsa == WSAEWOULDBLOCK || wsa == WSAEINTR) continue;
            // A reset is the peer going away too.
            if (wsa == WSAECONNRESET || wsa == WSAECONNABORTED) return true;
            return Fail(socketError("read", "", wsa));
        }
    }
}

Result<void> Connection::SetNonBlocking(bool nonBlocking) { return setNonBlocking(m_fd, nonBlocking); }

Result<Connection::Available> Connection::ReadAvailable(std::string& out, size_t limit) {
    Available got;
    char buffer[16384];
    while (got.bytes < limit) {
        // Only what has arrived: a socket with nothing to read is left alone.
        auto readable = waitReadable(m_fd, 0);
        if (!readable) return Fail(std::move(readable.error()));
        if (!*readable) return got;
        const int want = static_cast<int>(std::min(sizeof buffer, limit - got.bytes));
        const int n = recv(sock(m_fd), buffer, want, 0);
        if (n == 0) {
            got.end = true;
            return got;
        }
        if (n == SOCKET_ERROR) {
            const int wsa = WSAGetLastError();
            if (wsa == WSAEWOULDBLOCK) return got;
            return Fail(socketError("read", "", wsa));
        }
        out.append(buffer, static_cast<size_t>(n));
        got.bytes += static_cast<size_t>(n);
    }
    return got;
}

Listener::~Listener() {
    if (m_fd >= 0) closesocket(sock(m_fd));
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::uint16_t port) {
    startWinsock();
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Fail(socketError("listen tcp", endpoint(port)));
    // Windows lets a port be taken while in TIME_WAIT without SO_REUSEADDR, which on Windows
    // would let a second program share the port; exclusive use keeps it to one.
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in addr = loopback(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, SOMAXCONN) != 0) {
        const int wsa = WSAGetLastError();
        closesocket(s);
        return Fail(socketError("listen tcp", endpoint(port), wsa));
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<Listener>(new Listener(number(s), ntohs(bound.sin_port)));
}

Result<std::unique_ptr<Connection>> Listener::Accept() {
    while (true) {
        const SOCKET s = accept(sock(m_fd), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            // An accepted socket inherits the listener's mode; connections start waiting.
            u_long mode = 0;
            ioctlsocket(s, FIONBIO, &mode);
            return std::make_unique<Connection>(number(s));
        }
        const int wsa = WSAGetLastError();
        if (wsa == WSAEINTR) continue;
        return Fail(socketError("accept tcp", endpoint(m_port), wsa));
    }
}

Result<std::unique_ptr<Connection>> Listener::TryAccept() {
    const SOCKET s = accept(sock(m_fd), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        u_long mode = 0;
        ioctlsocket(s, FIONBIO, &mode);
        return std::make_unique<Connection>(number(s));
    }
    const int wsa = WSAGetLastError();
    if (wsa == WSAEWOULDBLOCK) return std::unique_ptr<Connection>();
    return Fail(socketError("accept tcp", endpoint(m_port), wsa));
}

Result<void> Listener::SetNonBlocking() { return setNonBlocking(m_fd, true); }

Result<void> Listener::Close() {
    // closesocket, unlike shutdown, wakes a thread blocked in accept.
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && closesocket(sock(fd)) != 0) return Fail(socketError("close", ""));
    return {};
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

Poller::~Poller() { closesocket(sock(m_fd)); }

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
