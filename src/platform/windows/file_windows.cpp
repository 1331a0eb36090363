// The Windows side of files and folders. Files are opened with every sharing mode, so that a
// file someone holds open can still be renamed over or removed, as on Linux. Windows has no
// permission bits: they are accepted and left out, and reported as 0666 (0444 for a read-only
// file) and 0777 for folders.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/file.h"
#include "platform/backend.h"
#include "platform/windows/text_windows.h"

namespace launcher::platform {

using win::LastError;
using win::WidePath;

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

namespace win {

// Gives the handle a C runtime number, the form File and Folder keep; the number owns it.
int AdoptHandle(HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_NOINHERIT);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

HANDLE HandleOf(int fd) { return handleOf(fd); }

// Opens a file with every sharing mode. `follow` false refuses a reparse point (a symbolic
// link or a junction) in the last element.
Result<HANDLE> OpenHandle(const std::string& path, DWORD access, DWORD disposition, bool follow, DWORD flags,
                          std::string_view op) {
    const std::wstring wide = WidePath(path);
    HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | flags | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastError(op, path));
    if (!follow) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(h);
            return Fail(SystemError(op, path, ELOOP));
        }
    }
    return h;
}

}  // namespace win

int FileHandle::Close() {
    if (m_fd < 0) return 0;
    if (_close(std::exchange(m_fd, -1)) != 0) return errno;
    return 0;
}

Result<File> File::Open(const std::string& path, const OpenMode& mode) {
    DWORD access = 0;
    const bool reads = mode.access != OpenMode::Access::Write;
    const bool writes = mode.access != OpenMode::Access::Read;
    if (reads) access |= GENERIC_READ;
    if (writes) access |= mode.append ? (FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES) : GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if (mode.create && mode.exclusive) disposition = CREATE_NEW;
    else if (mode.create && mode.truncate) disposition = OPEN_ALWAYS;
    else if (mode.create) disposition = OPEN_ALWAYS;
    else if (mode.truncate) disposition = OPEN_EXISTING;
    auto h = win::OpenHandle(path, access, disposition, !mode.noFollow, 0, "open");
    if (!h && !writes && Is(h.error(), ErrorCode::Permission)) {
        // Linux opens a folder for reading and fails its reads; so does this handle.
        const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            h = win::OpenHandle(path, access, disposition, !mode.noFollow, FILE_FLAG_BACKUP_SEMANTICS, "open");
        }
    }
    if (!h) {
        // A folder opened as a file: Linux says so in these words.
        if (Is(h.error(), ErrorCode::Permission)) {
            const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && writes) {
                return Fail(SystemError("open", path, EISDIR));
            }
        }
        return Fail(std::move(h.error()));
    }
    // Emptied here rather than by CREATE_ALWAYS, which would also reset the file's attributes.
    if (mode.truncate && !SetEndOfFile(*h)) {
        const Error failed = LastError("open", path);
        CloseHandle(*h);
        return Fail(failed);
    }
    const int fd = win::AdoptHandle(*h);
    if (fd < 0) return Fail(SystemError("open", path, EMFILE));
    return File(fd, path);
}

Result<size_t> ReadDescriptor(int fd, std::string_view path, void* buffer, size_t size) {
    DWORD got = 0;
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::ReadFile(handleOf(fd), buffer, want, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return size_t{0};
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(handleOf(fd), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return Fail(SystemError("read", path, EISDIR));
        }
        return Fail(win::WindowsError("read", path, error));
    }
    return static_cast<size_t>(got);
}

namespace backend {

Transfer WriteSome(int fd, const void* data, size_t size) {
    DWORD wrote = 0;
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::WriteFile(handleOf(fd), data, want, &wrote, nullptr)) return Transfer{0, win::ErrnoFor(GetLastError())};
    return Transfer{wrote, 0};
}

std::uint64_t WriteOffset(int fd) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handleOf(fd), zero, &position, FILE_CURRENT)) return 0;
    return static_cast<std::uint64_t>(position.QuadPart);
}

}  // namespace backend

Result<void> File::Sync() {
    if (!FlushFileBuffers(handleOf(m_handle.Get()))) return Fail(LastError("sync", m_path));
    return {};
}

// Windows has no request to start the writeback without waiting; the flush does the work.
void File::StartWriteback() {}

namespace win {

FileInfo InfoFrom(const BY_HANDLE_FILE_INFORMATION& data, bool followed) {
    FileInfo info;
    const DWORD attributes = data.dwFileAttributes;
    if (!followed && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) info.kind = FileKind::Link;
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) info.kind = FileKind::Folder;
    else info.kind = FileKind::File;
    info.size = info.kind == FileKind::Folder
                    ? 0
                    : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (info.kind == FileKind::Folder) info.permissions = 0777;
    else info.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    info.device = data.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return info;
}

Result<FileInfo> Inspect(const std::string& path, bool follow, std::string_view op) {
    const std::wstring wide = WidePath(path);
    HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastError(op, path));
    BY_HANDLE_FILE_INFORMATION data{};
    const bool ok = GetFileInformationByHandle(h, &data);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) return Fail(WindowsError(op, path, error));
    return InfoFrom(data, follow);
}

}  // namespace win

Result<FileInfo> Stat(const std::string& path) { return win::Inspect(path, true, "stat"); }

Result<FileInfo> Lstat(const std::string& path) { return win::Inspect(path, false, "lstat"); }

namespace {

bool isDriveRoot(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    return path.size() == 2 && path[1] == ':';
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

Result<void> MakeDirs(const std::string& path, unsigned permissions) {
    if (isDriveRoot(path)) return {};
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return Fail(SystemError("mkdir", path, ENOTDIR));
    }

    size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) --end;
    size_t slash = end;
    while (slash > 0 && !isSeparator(path[slash - 1])) --slash;
    if (slash > 1) {
        if (auto made = MakeDirs(path.substr(0, slash - 1), permissions); !made) return made;
    }

    if (!CreateDirectoryW(WidePath(path).c_str(), nullptr)) {
        const DWORD error = GetLastError();
        const DWORD now = GetFileAttributesW(WidePath(path).c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        if (error == ERROR_ALREADY_EXISTS) return Fail(SystemError("mkdir", path, ENOTDIR));
        return Fail(win::WindowsError("mkdir", path, error));
    }
    return {};
}

namespace {

// Windows refuses to remove a read-only file; Linux does not look at the bits for that.
bool deleteFile(const std::wstring& wide) {
    if (DeleteFileW(wide.c_str())) return true;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileW(wide.c_str())) return true;
        SetFileAttributesW(wide.c_str(), attributes);
    }
    SetLastError(error);
    return false;
}

}  // namespace

Result<void> Remove(const std::string& path) {
    const std::wstring wide = WidePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!RemoveDirectoryW(wide.c_str())) return Fail(LastError("remove", path));
        return {};
    }
    if (!deleteFile(wide)) return Fail(LastError("remove", path));
    return {};
}

Result<void> RemoveFile(const std::string& path) {
    const std::wstring wide = WidePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return Fail(SystemError("remove", path, EISDIR));
    }
    if ((attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        // A link to a folder is removed as a folder entry.
        if (!RemoveDirectoryW(wide.c_str())) return Fail(LastError("remove", path));
        return {};
    }
    if (!deleteFile(wide)) return Fail(LastError("remove", path));
    return {};
}

namespace win {

// The names in a folder, "." and ".." left out; errors name the folder.
Result<std::vector<std::string>> ListNames(const std::string& path, std::string_view op) {
    std::wstring pattern = WidePath(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();
        // A file where a folder was expected.
        if (error == ERROR_DIRECTORY || error == ERROR_PATH_NOT_FOUND) {
            const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return Fail(SystemError(op, path, ENOTDIR));
            }
        }
        return Fail(WindowsError(op, path, error));
    }
    std::vector<std::string> names;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(Narrow(name));
    } while (FindNextFileW(find, &entry));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) return Fail(WindowsError("readdirent", path, error));
    return names;
}

}  // namespace win

Result<std::vector<std::string>> ListFolder(const std::string& path) { return win::ListNames(path, "open"); }

namespace {

Result<void> removeTree(const std::string& target) {
    const std::wstring wide = WidePath(target);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return Fail(win::WindowsError("lstat", target, error));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (!deleteFile(wide) && GetLastError() != ERROR_FILE_NOT_FOUND) return Fail(LastError("unlinkat", target));
        return {};
    }
    std::optional<Error> first;
    // A link to a folder goes itself; what it points to stays.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        auto names = win::ListNames(target, "open");
        if (!names) {
            first = std::move(names.error());
        } else {
            for (const std::string& name : *names) {
                auto removed = removeTree(path::Join({target, name}));
                if (!removed && !first) first = std::move(removed.error());
            }
        }
    }
    if (!RemoveDirectoryW(wide.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && !first) {
            first = win::WindowsError("unlinkat", target, error);
        }
    }
    if (first) return Fail(std::move(*first));
    return {};
}

}  // namespace

Result<void> RemoveTree(const std::string& target) {
    // Removed one by one, the files before a running program's executable would go and leave
    // a broken application behind.
    if (auto refused = win::RefuseFolderOfRunningProgram("unlinkat", target, target); !refused) return refused;
    return removeTree(target);
}

Result<void> Rename(const std::string& from, const std::string& to) {
    if (auto refused = win::RefuseFolderOfRunningProgram("rename", from, from + " " + to); !refused) return refused;
    if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return Fail(LastError("rename", from + " " + to));
    }
    return {};
}

unsigned CreationMask() { return 0; }

Result<void> SetPermissions(const std::string& path, unsigned) {
    // No bits to set; the path must still be there, as chmod would find.
    if (GetFileAttributesW(WidePath(path).c_str()) == INVALID_FILE_ATTRIBUTES) return Fail(LastError("chmod", path));
    return {};
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(WidePath(path).c_str(), &available, nullptr, nullptr)) {
        return Fail(LastError("statfs", path));
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

Result<void> SyncFileSystem(const std::string& path) {
    // Flushing a whole volume needs an administrator on Windows; NTFS journals the renames that
    // follow, and each file written through File is flushed where it matters. The path must
    // still be there.
    if (GetFileAttributesW(WidePath(path).c_str()) == INVALID_FILE_ATTRIBUTES) return Fail(LastError("open", path));
    return {};
}

Result<void> SyncFolder(const std::string& path) {
    auto h = win::OpenHandle(path, GENERIC_READ, OPEN_EXISTING, true, FILE_FLAG_BACKUP_SEMANTICS, "open");
    if (!h) return Fail(std::move(h.error()));
    // A folder's entries are metadata that NTFS journals; a flush that the file system refuses
    // for a folder handle is no failure.
    FlushFileBuffers(*h);
    CloseHandle(*h);
    return {};
}

Result<void> WriteStandardError(std::string_view data) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
    while (!data.empty()) {
        DWORD wrote = 0;
        if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr)) {
            return Fail(LastError("write", "/dev/stderr"));
        }
        data.remove_prefix(wrote);
    }
    return {};
}

Result<std::string> WorkingFolder() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, buffer.data());
    if (got == 0) return Fail(LastError("getwd", ""));
    buffer.resize(got);
    return win::SlashedPath(buffer);
}

}  // namespace launcher::platform
