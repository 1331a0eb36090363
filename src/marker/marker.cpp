#include "marker/marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/path.h"
#include "log/logger.h"

namespace launcher::marker {

namespace {

constexpr size_t kMarkerSize = 12;

std::unexpected<Error> logAndWrap(std::string_view prefix, const Error& cause) {
    log::ProcessLogger().Error(fmt::format("{}{}\n", prefix, cause.Message()));
    return Fail(Error::Wrap(prefix, cause));
}

std::uint32_t readLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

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
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", file, errno));
    std::array<unsigned char, kMarkerSize> bytes{};
    size_t got = 0;
    while (got < kMarkerSize) {
        const ssize_t n = ::read(fd, bytes.data() + got, kMarkerSize - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Fail(SystemError("read", file, err));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < kMarkerSize) {
        return Fail(fmt::format("read {}: marker is {} bytes long, expected {}", file, got, kMarkerSize));
    }
    return bytes;
}

}  // namespace

Result<Semver> ReadVersion(std::string_view folder) {
    const std::string file = path::Join({folder, ".version"});
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return Semver{};
        return logAndWrap("failed to check if version file exists: ", SystemError("stat", file, err));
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
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        if (::unlink(file.c_str()) != 0) {
            return logAndWrap("failed to remove version file: ", SystemError("remove", file, errno));
        }
    } else if (errno == ENOENT) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return logAndWrap("failed to create version file: ", SystemError("open", file, errno));
        ::close(fd);
    } else {
        return logAndWrap("failed to check if version file exists: ", SystemError("stat", file, errno));
    }

    std::array<unsigned char, kMarkerSize> bytes{};
    writeLe32(bytes.data(), version.Major);
    writeLe32(bytes.data() + 4, version.Minor);
    writeLe32(bytes.data() + 8, version.Patch);

    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return logAndWrap("failed to write version to file: ", SystemError("open", file, errno));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return logAndWrap("failed to write version to file: ", SystemError("write", file, err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        return logAndWrap("failed to write version to file: ", SystemError("close", file, errno));
    }
    return {};
}

}  // namespace launcher::marker
