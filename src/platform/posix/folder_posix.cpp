// The Linux side of folder handles and of the linked copy of a tree. Everything below a handle
// goes through the *at calls with links refused, so a path is never looked up again from the
// top once its folder is open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace launcher::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kCopyChunk = 32 * 1024;

bool isSingleElement(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string joinChild(const std::string& base, std::string_view name) {
    std::string child = base;
    if (child.empty() || child.back() != '/') child += '/';
    child += name;
    return child;
}

// A name that is more than one path element could lead elsewhere; it is refused before any call.
Error invalidName(std::string_view op, const std::string& path) {
    return Error(SystemError(op, path, EINVAL).Message(), ErrorCode::InvalidArgument);
}

FileInfo infoFromStat(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) info.kind = FileKind::File;
    else if (S_ISDIR(st.st_mode)) info.kind = FileKind::Folder;
    else if (S_ISLNK(st.st_mode)) info.kind = FileKind::Link;
    else info.kind = FileKind::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.permissions = st.st_mode & 07777;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

// Twelve hex digits that differ from call to call and from process to process; the exclusive
// create settles the rare clash.
std::string uniqueSuffix() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ static_cast<std::uint64_t>(::getpid());
    }();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return fmt::format("{:012x}", x & 0xFFFFFFFFFFFFull);
}

// Closes a raw handle on every way out of the copy.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Result<std::vector<std::string>> listNames(int folderFd, const std::string& path) {
    // fdopendir takes over the handle it is given, so it gets a copy of the caller's.
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Fail(SystemError("open", path, errno));
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int err = errno;
        ::close(copy);
        return Fail(SystemError("open", path, err));
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int err = errno;
            ::closedir(dir);
            if (err != 0) return Fail(SystemError("readdirent", path, err));
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// The byte copy for a file that cannot be linked, with the original's permission bits.
// Names are relative to their folder handles, or whole paths with AT_FDCWD.
Result<void> copyFileBytes(int fromDir, const std::string& fromName, const std::string& fromPath, int toDir,
                           const std::string& toName, const std::string& toPath, unsigned permissions) {
    Descriptor in(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0) return Fail(SystemError("open", fromPath, errno));
    Descriptor out(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0) return Fail(SystemError("open", toPath, errno));
    std::array<char, kCopyChunk> buffer;
    while (true) {
        auto n = ReadDescriptor(in.Get(), fromPath, buffer.data(), buffer.size());
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) break;
        for (size_t done = 0; done < *n;) {
            const ssize_t w = ::write(out.Get(), buffer.data() + done, *n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return Fail(SystemError("write", toPath, errno));
            }
            done += static_cast<size_t>(w);
        }
    }
    if (::fchmod(out.Get(), static_cast<mode_t>(permissions & 07777)) != 0) {
        return Fail(SystemError("chmod", toPath, errno));
    }
    // A full disk may only show when the file is closed.
    if (::close(out.Release()) != 0 && errno != EINTR) return Fail(SystemError("close", toPath, errno));
    return {};
}

Result<void> copySymbolicLink(int fromDir, const std::string& fromPath, int toDir, const std::string& toPath,
                              const std::string& name, std::uint64_t sizeHint) {
    // The link's size is the length of its text; a link changed meanwhile may need more room.
    std::string target(sizeHint + 1, '\0');
    while (true) {
        const ssize_t n = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
        if (n < 0) return Fail(SystemError("readlink", fromPath, errno));
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), toDir, name.c_str()) != 0) return Fail(SystemError("symlink", toPath, errno));
    return {};
}

// Fills the open folder `to` with the linked copy of the open folder `from`.
Result<void> copyFolderContent(int fromFd, const std::string& fromPath, int toFd, const std::string& toPath) {
    auto names = listNames(fromFd, fromPath);
    if (!names) return Fail(std::move(names.error()));
    for (const std::string& name : *names) {
        const std::string fromChild = joinChild(fromPath, name);
        const std::string toChild = joinChild(toPath, name);
        struct stat st {};
        if (::fstatat(fromFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail(SystemError("lstat", fromChild, errno));
        }
        if (S_ISREG(st.st_mode)) {
            if (::linkat(fromFd, name.c_str(), toFd, name.c_str(), 0) == 0) continue;
            const int err = errno;
            // Another file system, a refusal to link someone else's file, or a file that holds
            // as many links as it can: its bytes are copied instead.
            if (err != EXDEV && err != EPERM && err != EMLINK) {
                return Fail(SystemError("link", fromChild + " " + toChild, err));
            }
            if (auto copied = copyFileBytes(fromFd, name, fromChild, toFd, name, toChild, st.st_mode); !copied) {
                return copied;
            }
        } else if (S_ISLNK(st.st_mode)) {
            auto copied = copySymbolicLink(fromFd, fromChild, toFd, toChild, name, static_cast<std::uint64_t>(st.st_size));
            if (!copied) return copied;
        } else if (S_ISDIR(st.st_mode)) {
            // The folder is made open to its owner until it is filled, then takes the original's
            // bits, which may forbid writing into it.
            if (::mkdirat(toFd, name.c_str(), 0700) != 0) return Fail(SystemError("mkdir", toChild, errno));
            Descriptor fromChildFd(::openat(fromFd, name.c_str(), kFolderFlags));
            if (fromChildFd.Get() < 0) return Fail(SystemError("open", fromChild, errno));
            Descriptor toChildFd(::openat(toFd, name.c_str(), kFolderFlags));
            if (toChildFd.Get() < 0) return Fail(SystemError("open", toChild, errno));
            auto filled = copyFolderContent(fromChildFd.Get(), fromChild, toChildFd.Get(), toChild);
            if (!filled) return filled;
            if (::fchmod(toChildFd.Get(), st.st_mode & 07777) != 0) return Fail(SystemError("chmod", toChild, errno));
        }
        // Sockets, pipes and devices belong to a running program, not to the installed files.
    }
    return {};
}

}  // namespace

Result<void> LinkOrCopy(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    if (err != EXDEV && err != EPERM && err != EMLINK) return Fail(SystemError("link", from + " " + to, err));
    auto info = Stat(from);
    if (!info) return Fail(std::move(info.error()));
    return copyFileBytes(AT_FDCWD, from, from, AT_FDCWD, to, to, info->permissions & 0777);
}

Folder::~Folder() {
    if (m_fd >= 0) ::close(m_fd);
}

Folder::Folder(Folder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Result<Folder> Folder::Open(const std::string& path) {
    const std::string clean = path::Clean(path);
    int fd;
    do {
        fd = ::open(clean.c_str(), kFolderFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link refused by O_NOFOLLOW is, for this purpose, simply not a folder.
        const int err = errno == ELOOP ? ENOTDIR : errno;
        return Fail(SystemError("open", clean, err));
    }
    return Folder(fd, clean);
}

std::string Folder::ChildPath(std::string_view name) const { return joinChild(m_path, name); }

Result<Folder> Folder::OpenOrMakeChild(std::string_view name, unsigned permissions) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("mkdir", child));
    const std::string n(name);
    if (::mkdirat(m_fd, n.c_str(), static_cast<mode_t>(permissions & 07777)) != 0 && errno != EEXIST) {
        return Fail(SystemError("mkdir", child, errno));
    }
    int fd;
    do {
        fd = ::openat(m_fd, n.c_str(), kFolderFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A file or a link where the folder belongs: the same answer as making a folder over it.
        if (errno == ENOTDIR || errno == ELOOP) return Fail(SystemError("mkdir", child, ENOTDIR));
        return Fail(SystemError("open", child, errno));
    }
    return Folder(fd, child);
}

Result<TempFile> Folder::CreateTemp(std::string_view prefix, unsigned permissions) const {
    if (prefix.find('/') != std::string_view::npos) return Fail(invalidName("open", ChildPath(prefix)));
    for (int attempt = 0;; ++attempt) {
        std::string name = std::string(prefix) + uniqueSuffix();
        int fd;
        do {
            fd = ::openat(m_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(permissions & 07777));
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return TempFile{File(fd, ChildPath(name)), std::move(name)};
        if (errno != EEXIST || attempt >= 100) return Fail(SystemError("open", ChildPath(name), errno));
    }
}

Result<void> Folder::RenameChild(std::string_view from, std::string_view to) const {
    const std::string fromPath = ChildPath(from);
    const std::string toPath = ChildPath(to);
    if (!isSingleElement(from) || !isSingleElement(to)) return Fail(invalidName("rename", fromPath + " " + toPath));
    if (::renameat(m_fd, std::string(from).c_str(), m_fd, std::string(to).c_str()) != 0) {
        return Fail(SystemError("rename", fromPath + " " + toPath, errno));
    }
    return {};
}

Result<void> Folder::RemoveChild(std::string_view name) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("remove", child));
    if (::unlinkat(m_fd, std::string(name).c_str(), 0) != 0) return Fail(SystemError("remove", child, errno));
    return {};
}

Result<void> Folder::SetChildPermissions(std::string_view name, unsigned permissions) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("chmod", child));
    if (::fchmodat(m_fd, std::string(name).c_str(), static_cast<mode_t>(permissions & 07777), AT_SYMLINK_NOFOLLOW) !=
        0) {
        return Fail(SystemError("chmod", child, errno));
    }
    return {};
}

Result<FileInfo> Folder::ChildInfo(std::string_view name) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("lstat", child));
    struct stat st {};
    if (::fstatat(m_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(SystemError("lstat", child, errno));
    }
    return infoFromStat(st);
}

Result<std::uint64_t> Folder::FreeSpace() const {
    struct statvfs fs {};
    if (::fstatvfs(m_fd, &fs) != 0) return Fail(SystemError("statfs", m_path, errno));
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<void> CopyTreeAsLinks(const std::string& from, const std::string& to) {
    // The source is the caller's own folder and may be reached through a link; inside it
    // nothing is followed.
    Descriptor fromFd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fromFd.Get() < 0) return Fail(SystemError("open", from, errno));
    struct stat st {};
    if (::fstat(fromFd.Get(), &st) != 0) return Fail(SystemError("lstat", from, errno));

    if (::mkdir(to.c_str(), 0700) != 0) return Fail(SystemError("mkdir", to, errno));
    // From here on a failure takes away what was made, so the caller never sees half a copy.
    auto fill = [&]() -> Result<void> {
        Descriptor toFd(::open(to.c_str(), kFolderFlags));
        if (toFd.Get() < 0) return Fail(SystemError("open", to, errno));
        if (auto filled = copyFolderContent(fromFd.Get(), from, toFd.Get(), to); !filled) return filled;
        if (::fchmod(toFd.Get(), st.st_mode & 07777) != 0) return Fail(SystemError("chmod", to, errno));
        return {};
    };
    auto filled = fill();
    if (!filled) (void)RemoveTree(to);
    return filled;
}

}  // namespace launcher::platform
