// The kernel's TCP socket tables as Linux writes them (/proc/net/tcp and /proc/net/tcp6), read
// in one place: the Linux backend asks them who owns a loopback peer's socket where the kernel's
// socket diagnostics are missing, and the Windows backend asks the host's under Wine, where the
// Windows table names no owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace launcher::platform {

// One end of an IPv4 socket as the tables write it: the address as its four bytes lie in memory
// (in_addr's s_addr taken as a number on this machine), the port in host order.
struct TcpEnd {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;
};

// One socket of a table.
struct TcpRow {
    TcpEnd local;
    TcpEnd remote;
    unsigned state = 0;       // the kernel's TCP state: 0x01 established, 0x0A listening ...
    std::uint32_t uid = 0;    // the user that owns the socket
    std::uint64_t inode = 0;  // 0 once no process holds the socket (closed, in TIME_WAIT ...)
};

// The socket of one line of a table. Nothing for the heading, a malformed line, or an IPv6 end
// outside the IPv4-mapped range (::ffff:a.b.c.d): such a socket never reaches a 127.0.0.1
// listener.
std::optional<TcpRow> ParseTcpRow(std::string_view line);

// The first socket of a table's text whose ends are `local` and `remote`.
std::optional<TcpRow> FindTcpRow(std::string_view table, const TcpEnd& local, const TcpEnd& remote);

// The first socket with those ends in the tables below `root`: "/proc/net/tcp", then the IPv4-
// mapped ends of "/proc/net/tcp6" (a dual-stack socket that took an IPv4 connection). `root` is
// "" for the running Linux kernel, Wine's path to the host's root on Windows. A missing tcp6
// table (a kernel without IPv6) holds nothing. Fails with the read error of a table.
Result<std::optional<TcpRow>> FindTcpSocket(std::string_view root, const TcpEnd& local, const TcpEnd& remote);

}  // namespace launcher::platform
