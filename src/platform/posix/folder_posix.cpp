// The Linux side of folder handles and of the linked copy of a tree. Everything below a handle
// goes through the *at calls with links refused, so a path is never looked up again from the
// top once its folder is open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/posix/posix.h"

namespace launcher::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kCopyChunk = 32 * 1024;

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
    return posix::ReadNames(dir, path);
}

// The byte copy for a file that cannot be linked, with the original's permission bits.
// Names are relative to their folder handles, or whole paths with AT_FDCWD.
Result<void> copyFileBytes(int fromDir, const std::string& fromName, const std::string& fromPath, int toDir,
                           const std::string& toName, const std::string& toPath, unsigned permissions) {
    FileHandle in(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0) return Fail(SystemError("open", fromPath, errno));
    FileHandle out(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    if (const int err = out.Close(); err != 0) return Fail(SystemError("close", toPath, err));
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
        const std::string fromChild = backend::ChildPathOf(fromPath, name);
        const std::string toChild = backend::ChildPathOf(toPath, name);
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
            FileHandle fromChildFd(::openat(fromFd, name.c_str(), kFolderFlags));
            if (fromChildFd.Get() < 0) return Fail(SystemError("open", fromChild, errno));
            FileHandle toChildFd(::openat(toFd, name.c_str(), kFolderFlags));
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

Result<Folder> Folder::openPath(const std::string& clean) {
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

Result<Folder> Folder::openOrMakeElement(const std::string& name, const std::string& child, unsigned permissions) const {
    if (::mkdirat(m_handle.Get(), name.c_str(), static_cast<mode_t>(permissions & 07777)) != 0 && errno != EEXIST) {
        return Fail(SystemError("mkdir", child, errno));
    }
    int fd;
    do {
        fd = ::openat(m_handle.Get(), name.c_str(), kFolderFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A file or a link where the folder belongs: the same answer as making a folder over it.
        if (errno == ENOTDIR || errno == ELOOP) return Fail(SystemError("mkdir", child, ENOTDIR));
        return Fail(SystemError("open", child, errno));
    }
    return Folder(fd, child);
}

Result<File> Folder::createElement(const std::string& name, const std::string& child, unsigned permissions) const {
    int fd;
    do {
        fd = ::openat(m_handle.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(permissions & 07777));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SystemError("open", child, errno));
    return File(fd, child);
}

Result<void> Folder::renameElement(const std::string& from, const std::string& fromPath, const Folder& folder,
                                   const std::string& to, const std::string& toPath) const {
    if (::renameat(m_handle.Get(), from.c_str(), folder.m_handle.Get(), to.c_str()) != 0) {
        return Fail(SystemError("rename", fromPath + " " + toPath, errno));
    }
    return {};
}

Result<void> Folder::removeElement(const std::string& name, const std::string& child) const {
    if (::unlinkat(m_handle.Get(), name.c_str(), 0) != 0) return Fail(SystemError("remove", child, errno));
    return {};
}

Result<void> Folder::setElementPermissions(const std::string& name, const std::string& child,
                                           unsigned permissions) const {
    if (::fchmodat(m_handle.Get(), name.c_str(), static_cast<mode_t>(permissions & 07777), AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(SystemError("chmod", child, errno));
    }
    return {};
}

Result<FileInfo> Folder::elementInfo(const std::string& name, const std::string& child) const {
    struct stat st {};
    if (::fstatat(m_handle.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(SystemError("lstat", child, errno));
    }
    return posix::InfoFromStat(st);
}

Result<std::uint64_t> Folder::FreeSpace() const {
    struct statvfs fs {};
    if (::fstatvfs(m_handle.Get(), &fs) != 0) return Fail(SystemError("statfs", m_path, errno));
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<void> CopyTreeAsLinks(const std::string& from, const std::string& to) {
    // The source is the caller's own folder and may be reached through a link; inside it
    // nothing is followed.
    FileHandle fromFd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fromFd.Get() < 0) return Fail(SystemError("open", from, errno));
    struct stat st {};
    if (::fstat(fromFd.Get(), &st) != 0) return Fail(SystemError("lstat", from, errno));

    if (::mkdir(to.c_str(), 0700) != 0) return Fail(SystemError("mkdir", to, errno));
    // From here on a failure takes away what was made, so the caller never sees half a copy.
    auto fill = [&]() -> Result<void> {
        FileHandle toFd(::open(to.c_str(), kFolderFlags));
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
