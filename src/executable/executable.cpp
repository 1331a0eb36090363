#include "executable/executable.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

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

namespace {

std::uint16_t le16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t le32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The ELF machine of this build.
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr std::uint16_t kElfMachine = 183;  // EM_AARCH64
constexpr const char* kElfKind = "an ELF program for AArch64";
#else
constexpr std::uint16_t kElfMachine = 62;  // EM_X86_64
constexpr const char* kElfKind = "an ELF program for x86-64";
#endif

// Where the PE header may begin at most: real programs put it within the first few hundred
// bytes; anything far beyond is not a program this launcher runs.
constexpr std::uint32_t kMaxPeHeaderOffset = 64 * 1024;

}  // namespace

Result<bool> IsElfProgram(Reader& reader) {
    // e_ident (16 bytes), e_type (2), e_machine (2).
    std::array<std::byte, 20> head{};
    auto n = readChunk(reader, head);
    if (!n) return Fail(Error::Wrap("failed to read file: ", std::move(n.error())));
    if (*n < head.size()) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    if (std::memcmp(bytes, kLongSignatures[0].data(), 4) != 0) return false;
    constexpr unsigned char kClass64 = 2, kLittleEndian = 1;
    if (bytes[4] != kClass64 || bytes[5] != kLittleEndian) return false;
    constexpr std::uint16_t kExecutable = 2, kPositionIndependent = 3;
    const std::uint16_t type = le16(bytes + 16);
    if (type != kExecutable && type != kPositionIndependent) return false;
    return le16(bytes + 18) == kElfMachine;
}

Result<bool> IsWindowsX64Program(Reader& reader) {
    constexpr std::size_t kDosHeaderSize = 0x40, kPeOffsetAt = 0x3C;
    // From the PE signature: "PE\0\0" (4), machine (2), 18 more bytes of the file header,
    // then the optional header's magic (2).
    constexpr std::size_t kMachineAt = 4, kMagicAt = 24, kPeHeadSize = 26;
    std::vector<std::byte> head(kDosHeaderSize);
    auto n = readChunk(reader, head);
    if (!n) return Fail(Error::Wrap("failed to read file: ", std::move(n.error())));
    if (*n < head.size()) return false;
    if (std::memcmp(head.data(), kShortSignatures[0].data(), 2) != 0) return false;
    const std::uint32_t peAt = le32(reinterpret_cast<const unsigned char*>(head.data()) + kPeOffsetAt);
    if (peAt > kMaxPeHeaderOffset) return false;
    const std::size_t need = peAt + kPeHeadSize;
    if (need > head.size()) {
        const std::size_t had = head.size();
        head.resize(need);
        auto more = readChunk(reader, std::span<std::byte>(head).subspan(had));
        if (!more) return Fail(Error::Wrap("failed to read file: ", std::move(more.error())));
        if (*more < need - had) return false;
    }
    const auto* pe = reinterpret_cast<const unsigned char*>(head.data()) + peAt;
    static constexpr unsigned char kPeSignature[4] = {'P', 'E', 0, 0};
    if (std::memcmp(pe, kPeSignature, sizeof kPeSignature) != 0) return false;
    constexpr std::uint16_t kMachineX64 = 0x8664, kPe32Plus = 0x20b;
    return le16(pe + kMachineAt) == kMachineX64 && le16(pe + kMagicAt) == kPe32Plus;
}

Result<bool> IsProgramForThisPlatform(Reader& reader) {
#if defined(_WIN32)
    return IsWindowsX64Program(reader);
#else
    return IsElfProgram(reader);
#endif
}

const char* ProgramKindForThisPlatform() {
#if defined(_WIN32)
    return "a Windows program for x86-64 (PE32+)";
#else
    return kElfKind;
#endif
}

}  // namespace launcher::executable
