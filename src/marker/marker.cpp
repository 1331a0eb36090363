/*
 * Keeps a folder's installed version as three 32-bit numbers in its ".version" file. Reading
 * checks that the file exists, collects its bytes, decodes them and passes them as text through
 * the Semver parser; writing encodes the numbers into a buffer and replaces the file with it.
 * Failures in either direction are logged to the process sink as well as returned, so a caller
 * need not log them again.
 */
#include "marker/marker.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/path.h"
#include "log/logger.h"
#include "platform/file.h"

namespace launcher::marker {

namespace {

// Three fields of four bytes each, at offsets 0, 4 and 8.
constexpr size_t kMarkerSize = 12;

std::unexpected<Error> logAndWrap(std::string_view prefix, const Error& cause) {
    log::ProcessLogger().Error(fmt::format("{}{}\n", prefix, cause.Message()));
    return Fail(Error::Wrap(prefix, cause));
}

// Each byte is widened before its shift, so a top byte of 0x80 or more cannot overflow a signed
// int. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
std::uint32_t readLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Going through unsigned keeps the cut to 32 bits well defined for negative values too: -1 is
// stored as ff ff ff ff and reads back as 4294967295.
void writeLe32(unsigned char* p, std::int64_t value) {
    const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xffffffffu);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Reads the first bytes of the marker; a marker shorter than 12 bytes is malformed and is
// reported as a read failure rather than read past its end.
Result<std::array<unsigned char, kMarkerSize>> readMarker(const std::string& file) {
    auto opened = platform::File::Open(file, platform::OpenMode::Read());
    if (!opened) return Fail(std::move(opened.error()));
    std::array<unsigned char, kMarkerSize> bytes{};
    size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or a read of 0 marks the end. Bytes after the twelfth are ignored.
    while (got < kMarkerSize) {
        auto n = opened->Read(bytes.data() + got, kMarkerSize - got);
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    if (got < kMarkerSize) {
        return Fail(fmt::format("read {}: marker is {} bytes long, expected {}", file, got, kMarkerSize));
    }
    return bytes;
}

}  // namespace

Result<Semver> ReadVersion(std::string_view folder) {
    const std::string file = path::Join({folder, ".version"});
    // Only a missing file counts as 0.0.0; any other failure to look at it is an error, so an
    // unreadable marker is not mistaken for a fresh folder.
    if (auto info = platform::Stat(file); !info) {
        if (IsNotExist(info.error())) return Semver{};
        return logAndWrap("failed to check if version file exists: ", info.error());
    }

    auto bytes = readMarker(file);
    if (!bytes) return logAndWrap("failed to read version from file: ", bytes.error());

    const std::string text =
        fmt::format("{}.{}.{}", readLe32(bytes->data()), readLe32(bytes->data() + 4), readLe32(bytes->data() + 8));
    auto parsed = Semver::Parse(text);
    if (!parsed) return logAndWrap("failed to parse version: ", parsed.error());
    return *parsed;
}

Result<void> WriteVersion(std::string_view folder, const Semver& version) {
    const std::string file = path::Join({folder, ".version"});
    if (auto info = platform::Stat(file); info) {
        if (auto removed = platform::RemoveFile(file); !removed) {
            return logAndWrap("failed to remove version file: ", removed.error());
        }
    } else if (IsNotExist(info.error())) {
        // Creating the missing file first lets a folder that refuses new files fail with the
        // "create" message instead of the "write" one.
        auto created = platform::File::Open(file, platform::OpenMode::CreateTruncate(0666).WithRead());
        if (!created) return logAndWrap("failed to create version file: ", created.error());
    } else {
        return logAndWrap("failed to check if version file exists: ", info.error());
    }

    std::array<unsigned char, kMarkerSize> bytes{};
    writeLe32(bytes.data(), version.Major);
    writeLe32(bytes.data() + 4, version.Minor);
    writeLe32(bytes.data() + 8, version.Patch);

    auto out = platform::File::Open(file, platform::OpenMode::CreateTruncate(0644));
    if (!out) return logAndWrap("failed to write version to file: ", out.error());
    if (auto written = out->WriteAll(bytes.data(), bytes.size()); !written) {
        return logAndWrap("failed to write version to file: ", written.error());
    }
    // Closing is checked because a write error may surface only then; success is returned only
    // after it.
    if (auto closed = out->Close(); !closed) return logAndWrap("failed to write version to file: ", closed.error());
    return {};
}

}  // namespace launcher::marker
