// The Windows side of the file lock: LockFileEx on a handle that programs started later do not
// inherit. Windows drops the lock when the handle is closed or the process ends.
#include <utility>

#include "platform/lock.h"
#include "platform/windows/text_windows.h"

namespace launcher::platform {

namespace {

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

void FileLock::Release() {
    if (m_handle == invalid) return;
    CloseHandle(handleOf(std::exchange(m_handle, invalid)));
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
    // No security attributes: the handle is not inheritable. Every sharing mode, so that the
    // lock file never stands in the way of another launcher opening it to ask for the lock.
    const std::wstring wide = win::WidePath(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open", path));
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>();
        return Fail(win::WindowsError("lock", path, error));
    }
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(h), path));
}

}  // namespace launcher::platform
