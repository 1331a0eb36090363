/*
 * Finds which user and inode stand behind a connection by searching the kernel's socket tables as
 * plain text. FindTcpSocket reads one whole table at a time, FindTcpRow cuts it into lines, and
 * ParseTcpRow turns a line into numbers that are compared with both wanted ends. A line that does
 * not parse is passed over in the search, so only a failed read comes back as an error. Nothing is
 * kept between calls.
 */
#include "platform/tcp_table.h"

#include <array>
#include <charconv>
#include <string>

#include "platform/file.h"

namespace launcher::platform {

namespace {

// A table holds a line of about 150 bytes a socket; this is room for hundreds of thousands.
constexpr size_t kTableLimit = 256u * 1024 * 1024;

// The whole text as a number in the given base, or nothing.
template <typename T>
std::optional<T> number(std::string_view text, int base) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops quietly at the first character it cannot use, so the end check is what
    // rejects "12x". A value too large for T, such as 10000 in base 16 for a 16-bit port, sets the
    // error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Only `text` is folded to capitals, so `upper` must already be in capitals.
bool hexEquals(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'a' && text[i] <= 'f' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i]) return false;
    }
    return true;
}

// "0100007F:1F90", or the same address in IPv6's 32 digits: four 32-bit words, each as it lies
// in memory, of which an IPv4-mapped address has 0, 0, 0000FFFF in network order, the address.
std::optional<TcpEnd> parseEnd(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() == 32) {
        if (!hexEquals(host.substr(0, 24), "0000000000000000FFFF0000")) return std::nullopt;
        host = host.substr(24);
    }
    if (host.size() != 8) return std::nullopt;
    // No byte swap: 0100007F becomes 0x0100007F, which a little-endian machine stores as 7F 00 00
    // 01, or 127.0.0.1. The port 1F90 becomes 8080.
    const auto address = number<std::uint32_t>(host, 16);
    const auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!address || !port) return std::nullopt;
    return TcpEnd{*address, *port};
}

}  // namespace

std::optional<TcpRow> ParseTcpRow(std::string_view line) {
    // sl local remote st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields;
    size_t count = 0;
    size_t at = 0;
    while (count < fields.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        // The last field may have no blank after it; npos is the largest size_t, so the minimum is
        // then the line's end.
        const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    // The size is tested before back(), which needs a non-empty field. The heading's "sl" drops
    // out here for want of a colon.
    if (count < fields.size() || fields[0].size() < 2 || fields[0].back() != ':') return std::nullopt;
    if (!number<unsigned>(fields[0].substr(0, fields[0].size() - 1), 10)) return std::nullopt;
    const auto local = parseEnd(fields[1]);
    const auto remote = parseEnd(fields[2]);
    const auto state = number<unsigned>(fields[3], 16);
    // Pairs joined by a colon count as one field, which puts the uid at 7 and the inode at 9.
    const auto uid = number<std::uint32_t>(fields[7], 10);
    const auto inode = number<std::uint64_t>(fields[9], 10);
    if (!local || !remote || !state || !uid || !inode) return std::nullopt;
    return TcpRow{*local, *remote, *state, *uid, *inode};
}

std::optional<TcpRow> FindTcpRow(std::string_view table, const TcpEnd& local, const TcpEnd& remote) {
    while (!table.empty()) {
        const size_t end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and a last line with no newline would be
        // read forever.
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        const auto row = ParseTcpRow(line);
        if (row && row->local == local && row->remote == remote) return row;
    }
    return std::nullopt;
}

Result<std::optional<TcpRow>> FindTcpSocket(std::string_view root, const TcpEnd& local, const TcpEnd& remote) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = ReadFile(std::string(root) + table, kTableLimit);
        if (!text) {
            if (IsNotExist(text.error()) && std::string_view(table).ends_with('6')) continue;
            return Fail(std::move(text.error()));
        }
        if (auto row = FindTcpRow(*text, local, remote)) return row;
    }
    return std::optional<TcpRow>();
}

}  // namespace launcher::platform
