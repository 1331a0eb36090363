// The Linux side of files and folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/file.h"
#include "platform/posix/posix.h"
#include "platform/backend.h"

namespace launcher::platform {

// Carries out file and folder work with direct Linux system calls and turns a failed call into an
// error built from the operation, the path and errno. Calls that look at or list things meet in
// the two posix helpers: InfoFromStat converts what the stat calls return, and ReadNames drains a
// folder stream and closes it. MakeDirs works from the top of a path down, while RemoveTree
// empties a folder before it removes it. errno is read or saved before another call can change it.
// Close gives up the descriptor before closing it, so a second Close returns 0 and cannot hit a
// number that was reused.
int FileHandle::Close() {
    if (m_fd < 0) return 0;
    // On Linux an interrupted close has still closed the descriptor, which is no failure.
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR) return errno;
    return 0;
}

// The access mode picks exactly one of the three base flags, and the other options are added as
// bits. The permissions matter only when the call creates the file, and the process's creation
// mask still takes bits away: 0666 under a mask of 022 gives 0644.
Result<File> File::Open(const std::string& path, const OpenMode& mode) {
    int flags = O_CLOEXEC;
    switch (mode.access) {
        case OpenMode::Access::Read: flags |= O_RDONLY; break;
        case OpenMode::Access::Write: flags |= O_WRONLY; break;
        case OpenMode::Access::ReadWrite: flags |= O_RDWR; break;
    }
    if (mode.create) flags |= O_CREAT;
    if (mode.exclusive) flags |= O_EXCL;
    if (mode.truncate) flags |= O_TRUNC;
    if (mode.append) flags |= O_APPEND;
    if (mode.noFollow) flags |= O_NOFOLLOW;
    int fd;
    // A signal can interrupt an open that blocks, for example on a pipe, so EINTR means try again.
    do {
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode.permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SystemError("open", path, errno));
    return File(fd, path);
}

// Returns after one successful read, which may bring fewer bytes than asked for. Zero for a
// non-empty buffer means the end of the file, so a caller that wants everything loops until it
// sees 0.
Result<size_t> ReadDescriptor(int fd, std::string_view path, void* buffer, size_t size) {
    while (true) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(SystemError("read", path, errno));
    }
}

namespace backend {

// May take only part of the data; the caller advances by the returned count and calls again. A
// failure comes back as errno beside a count of 0.
Transfer WriteSome(int fd, const void* data, size_t size) {
    while (true) {
        const ssize_t n = ::write(fd, data, size);
        if (n >= 0) return Transfer{static_cast<size_t>(n), 0};
        if (errno != EINTR) return Transfer{0, errno};
    }
}

// A descriptor that cannot seek, such as a pipe, yields 0, the same answer as the start of a file.
std::uint64_t WriteOffset(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

}  // namespace backend

Result<void> File::Sync() {
    if (::fsync(m_handle.Get()) != 0) return Fail(SystemError("sync", m_path, errno));
    return {};
}

void File::StartWriteback() {
    // Linux starts the writeback of the dirty pages and returns; other systems have nothing
    // like it, and then the flush does all the work.
#if defined(__linux__)
    (void)::sync_file_range(m_handle.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

namespace posix {

// The kind depends on the caller's choice of call: stat follows a link and never yields Link,
// while lstat reports the link itself.
FileInfo InfoFromStat(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) info.kind = FileKind::File;
    else if (S_ISDIR(st.st_mode)) info.kind = FileKind::Folder;
    else if (S_ISLNK(st.st_mode)) info.kind = FileKind::Link;
    else info.kind = FileKind::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    // 07777 keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
    // 0644.
    info.permissions = st.st_mode & 07777;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

// Takes over the stream and closes it on both ways out, so callers must not close it again.
Result<std::vector<std::string>> ReadNames(DIR* dir, const std::string& path) {
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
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

}  // namespace posix

Result<FileInfo> Stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
    return posix::InfoFromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(SystemError("lstat", path, errno));
    return posix::InfoFromStat(st);
}

// A path that already leads to a folder, even through a link, is a success and keeps its
// permissions. The given permissions go to each folder made on the way.
Result<void> MakeDirs(const std::string& path, unsigned permissions) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(SystemError("mkdir", path, ENOTDIR));
    }

    // Make the parent first; trailing separators do not count as an element.
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // For "/a/b/c/", end becomes 6 and slash 5, so the parent is "/a/b". With slash at 0 or 1 the
    // parent is the current folder or the root, and the recursion stops.
    size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash > 1) {
        if (auto made = MakeDirs(path.substr(0, slash - 1), permissions); !made) return made;
    }

    if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
        // Saved because the lstat below overwrites errno, and the error must give mkdir's reason.
        const int err = errno;
        // Someone else may have made it in the meantime; that is as good as making it.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(SystemError("mkdir", path, err));
    }
    return {};
}

Result<void> Remove(const std::string& path) {
    int result = ::unlink(path.c_str());
    // Linux refuses to unlink a folder with EISDIR; an empty one goes with rmdir.
    if (result != 0 && errno == EISDIR) result = ::rmdir(path.c_str());
    if (result != 0) return Fail(SystemError("remove", path, errno));
    return {};
}

Result<void> RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
    return {};
}

Result<std::vector<std::string>> ListFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(SystemError("open", path, errno));
    return posix::ReadNames(dir, path);
}

// Goes on after a failure and removes as much as it can, then returns the first error. Whatever is
// already gone counts as removed. lstat keeps a link from being followed, so the link goes and its
// target stays.
Result<void> RemoveTree(const std::string& target) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return Fail(SystemError("lstat", target, errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("unlinkat", target, errno));
        return {};
    }

    std::optional<Error> first;
    if (auto names = ListFolder(target); !names) {
        first = std::move(names.error());
    } else {
        for (const std::string& name : *names) {
            auto removed = RemoveTree(path::Join({target, name}));
            if (!removed && !first) first = std::move(removed.error());
        }
    }
    // Tried even when something inside failed; that earlier error is kept, since it explains why
    // the folder is not empty.
    if (::rmdir(target.c_str()) != 0 && errno != ENOENT && !first) first = SystemError("unlinkat", target, errno);
    if (first) return Fail(std::move(*first));
    return {};
}

Result<void> Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SystemError("rename", from + " " + to, errno));
    return {};
}

unsigned CreationMask() {
    // The kernel tells the mask without changing it; where it does not (before Linux 4.7), the
    // mask is read by setting it and putting it back at once.
    if (auto status = ReadFile("/proc/self/status", 64 * 1024); status) {
        const auto at = status->find("\nUmask:");
        if (at != std::string::npos) {
            unsigned mask = 0;
            size_t i = at + 7;
            while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
            // Reads octal digits: "0022" gives 0, 0, 2 and then 2 * 8 + 2 = 18, which is 022.
            for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i) mask = mask * 8 + ((*status)[i] - '0');
            return mask & 0777;
        }
    }
    // umask has no way to read without setting, so 022 stands in until the next call restores the
    // old mask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<unsigned>(mask) & 0777;
}

Result<void> SetPermissions(const std::string& path, unsigned permissions) {
    if (::chmod(path.c_str(), static_cast<mode_t>(permissions & 07777)) != 0) {
        return Fail(SystemError("chmod", path, errno));
    }
    return {};
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return Fail(SystemError("statfs", path, errno));
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes are 4096000 bytes.
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

// The path only selects the file system; syncfs flushes all of it, not just this file.
Result<void> SyncFileSystem(const std::string& path) {
    const FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(SystemError("open", path, errno));
    if (::syncfs(fd.Get()) != 0) return Fail(SystemError("syncfs", path, errno));
    return {};
}

// Syncing a file does not by itself secure its name; the folder's own fsync makes created, renamed
// and removed entries last through a crash.
Result<void> SyncFolder(const std::string& path) {
    const FileHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(SystemError("open", path, errno));
    if (::fsync(fd.Get()) != 0) return Fail(SystemError("sync", path, errno));
    return {};
}

Result<void> WriteStandardError(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SystemError("write", "/dev/stderr", errno));
        }
        // A write may take only part of the data, so the view shrinks to the rest until it is
        // empty.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> WorkingFolder() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(SystemError("getwd", "", errno));
    return std::string(cwd);
}

}  // namespace launcher::platform
