#include "executable/executable.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace launcher::executable {

namespace {

constexpr std::size_t kSignatureSize = 4;

// Four-byte signatures, compared whole.
constexpr std::array<std::array<unsigned char, 4>, 7> kLongSignatures{{
    {0x7F, 0x45, 0x4C, 0x46},  // ELF
    {0xFE, 0xED, 0xFA, 0xCE},  // Mach-O 32-bit, big-endian
    {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O 32-bit, little-endian
    {0xFE, 0xED, 0xFA, 0xCF},  // Mach-O 64-bit, big-endian
    {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O 64-bit, little-endian
    {0xCA, 0xFE, 0xBA, 0xBE},  // universal Mach-O (the same bytes begin Java class files)
    {0xBE, 0xBA, 0xFE, 0xCA},  // universal Mach-O, little-endian
}};

// Two-byte signatures: the rest of the four bytes may be anything.
constexpr std::array<std::array<unsigned char, 2>, 2> kShortSignatures{{
    {0x4D, 0x5A},  // "MZ": DOS and Windows programs and libraries
    {0x23, 0x21},  // "#!": a script with an interpreter line
}};

}  // namespace

Result<std::size_t> FileReader::Read(std::span<std::byte> buffer) {
    return platform::ReadDescriptor(m_fd, m_path, buffer.data(), buffer.size());
}

Result<std::size_t> readChunk(Reader& reader, std::span<std::byte> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = reader.Read(buffer.subspan(got));
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

Result<bool> IsExecutable(Reader& reader) {
    std::array<std::byte, kSignatureSize> head{};
    auto n = readChunk(reader, head);
    if (!n) return Fail(Error::Wrap("failed to read file: ", std::move(n.error())));
    if (*n < kSignatureSize) return false;

    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    for (const auto& signature : kLongSignatures) {
        if (std::memcmp(bytes, signature.data(), signature.size()) == 0) return true;
    }
    for (const auto& signature : kShortSignatures) {
        if (std::memcmp(bytes, signature.data(), signature.size()) == 0) return true;
    }
    return false;
}

}  // namespace launcher::executable
