// The first bytes of programs, enough for the launcher's test of whether a file is a program
// for its platform: an ELF header and a Windows "MZ" file with its PE header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace launcher::testing {

inline constexpr std::uint16_t kElfX86_64 = 62;
inline constexpr std::uint16_t kElfAArch64 = 183;
// The machine of the build that runs the tests, and one that is not.
#if defined(__aarch64__)
inline constexpr std::uint16_t kElfThisMachine = kElfAArch64;
inline constexpr std::uint16_t kElfOtherMachine = kElfX86_64;
#else
inline constexpr std::uint16_t kElfThisMachine = kElfX86_64;
inline constexpr std::uint16_t kElfOtherMachine = kElfAArch64;
#endif

namespace detail {
inline void putLe(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
}  // namespace detail

// A 64-byte ELF header (class, byte order, type and machine as given), then `size` in all
// with 'L' bytes.
inline std::string ElfImage(std::uint16_t machine = kElfThisMachine, unsigned char elfClass = 2,
                            unsigned char byteOrder = 1, std::uint16_t type = 3, std::size_t size = 64) {
    std::string bytes(size < 64 ? 64 : size, 'L');
    const char ident[16] = {0x7F, 'E', 'L', 'F', static_cast<char>(elfClass), static_cast<char>(byteOrder), 1, 0};
    bytes.replace(0, 16, ident, 16);
    detail::putLe(bytes, 16, type, 2);
    detail::putLe(bytes, 18, machine, 2);
    return bytes;
}

// "MZ", the PE header at `peAt` with the machine and optional-header magic as given, `size`
// bytes in all (fewer than the header needs cuts the header short).
inline std::string PeImage(std::uint16_t machine = 0x8664, std::uint16_t magic = 0x20b, std::uint32_t peAt = 0x80,
                           std::size_t size = 0x200) {
    std::string bytes(std::max<std::size_t>(size, peAt + 26), '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    detail::putLe(bytes, 0x3C, peAt, 4);
    bytes.replace(peAt, 4, std::string("PE\0\0", 4));
    detail::putLe(bytes, peAt + 4, machine, 2);
    detail::putLe(bytes, peAt + 24, magic, 2);
    return bytes.substr(0, size);
}

}  // namespace launcher::testing
