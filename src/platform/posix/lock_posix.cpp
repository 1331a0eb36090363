// The Linux side of the file lock: flock on a descriptor that is closed on exec, so that a
// started program never shares the lock, and that the kernel drops when the process ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/lock.h"

namespace launcher::platform {

void FileLock::Release() {
    if (m_handle == invalid) return;
    // Closing the only descriptor of the open file drops its lock.
    ::close(static_cast<int>(std::exchange(m_handle, invalid)));
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
    // Read access is enough for flock, so a lock file that another user made (read-only for
    // this one) is still shared as the one lock of the folder.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SystemError("open", path, errno));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<FileLock>();
        return Fail(SystemError("lock", path, err));
    }
    return std::optional<FileLock>(FileLock(fd, path));
}

}  // namespace launcher::platform
