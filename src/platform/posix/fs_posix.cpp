#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::platform {

Result<void> MkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(SystemError("mkdir", path, ENOTDIR));
    }

    // Make the parent first; trailing separators do not count as an element.
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash > 1) {
        if (auto made = MkdirAll(path.substr(0, slash - 1), mode); !made) return made;
    }

    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        // Someone else may have made it in the meantime; that is as good as making it.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(SystemError("mkdir", path, err));
    }
    return {};
}

Result<void> WriteAll(int fd, const std::string& path, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SystemError("write", path, errno));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace launcher::platform
