// What the Windows backend files share: UTF-8 to UTF-16 and back at the seam (std::filesystem
// paths built from std::string miss UTF-8 names even with the UTF-8 code page), Windows error
// codes told as the errno values the rest of the launcher knows, and paths with forward
// slashes, the form every other area builds and logs.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include <vector>

#include "core/error.h"
#include "platform/file.h"

namespace launcher::platform::win {

std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// The path as Windows takes it: UTF-16 with backslashes.
std::wstring WidePath(std::string_view path);
// A path Windows gave, with forward slashes.
std::string SlashedPath(std::wstring_view path);

// Windows neither renames nor removes a folder while a program runs from an executable inside
// it, nor the executable itself under any of its names (a hard link included). Wine lets the
// folder go all the same; the backend refuses it everywhere, before anything changes, so that
// a move, a removal or a copy made of links fails whole and leaves the folder as it was. The
// refusal is ERROR_SHARING_VIOLATION, as Windows reports it, for `op` on `path`.
Result<void> RefuseFolderOfRunningProgram(std::string_view op, const std::string& folder, std::string_view path);

// The errno value that stands for a Windows error code (ERROR_FILE_NOT_FOUND is ENOENT,
// ERROR_ACCESS_DENIED EACCES, ERROR_BAD_EXE_FORMAT ENOEXEC ...); EIO for one without an
// equivalent.
int ErrnoFor(DWORD error);

// "<op> <path>: <reason>" for the calling thread's last Windows error, or the one given.
Error LastError(std::string_view op, std::string_view path);
Error WindowsError(std::string_view op, std::string_view path, DWORD error);

// Gives the handle a C runtime number, the form File and Folder keep; the number owns it and
// closes it. A negative number when that fails (the handle is closed then).
int AdoptHandle(HANDLE handle);
HANDLE HandleOf(int fd);

// Opens a path with every sharing mode; with `follow` false, a reparse point (a symbolic link
// or a junction) in the last element is refused with ELOOP. Errors read "<op> <path>: ...".
Result<HANDLE> OpenHandle(const std::string& path, DWORD access, DWORD disposition, bool follow, DWORD flags,
                          std::string_view op);

// What the path names; `follow` false looks at a link itself.
Result<FileInfo> Inspect(const std::string& path, bool follow, std::string_view op);
FileInfo InfoFrom(const BY_HANDLE_FILE_INFORMATION& data, bool followed);

// The names in a folder, "." and ".." left out.
Result<std::vector<std::string>> ListNames(const std::string& path, std::string_view op);

// Closes a handle on every way out.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : m_handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset() {
        if (valid()) CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace launcher::platform::win
