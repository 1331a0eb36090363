// The Windows side of folder handles and of the linked copy of a tree. A Folder keeps its
// folder open and names children by path below it; every child is opened with reparse points
// refused, so neither a symbolic link nor a junction already on disk leads out of the tree.
#include <io.h>

#include <cerrno>
#include <utility>

#include "platform/backend.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/windows/text_windows.h"

namespace launcher::platform {

using win::LastError;
using win::WidePath;

namespace {

// Opens a folder itself, a link in its place refused. Anything but a folder (a file, a link)
// fails with "<notFolderOp> <path>: not a directory"; other failures name `op`.
Result<HANDLE> openFolder(const std::string& path, std::string_view op, std::string_view notFolderOp) {
    HANDLE h = CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastError(op, path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        return Fail(SystemError(notFolderOp, path, ENOTDIR));
    }
    return h;
}

bool linkRefused(DWORD error) {
    return error == ERROR_NOT_SAME_DEVICE || error == ERROR_ACCESS_DENIED || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

Result<void> linkOrCopyFile(const std::string& from, const std::string& to) {
    if (CreateHardLinkW(WidePath(to).c_str(), WidePath(from).c_str(), nullptr)) return {};
    const DWORD error = GetLastError();
    if (!linkRefused(error)) return Fail(win::WindowsError("link", from + " " + to, error));
    if (!CopyFileW(WidePath(from).c_str(), WidePath(to).c_str(), TRUE)) return Fail(LastError("write", to));
    return {};
}

Result<void> copyFolderContent(const std::string& from, const std::string& to) {
    auto names = win::ListNames(from, "open");
    if (!names) return Fail(std::move(names.error()));
    for (const std::string& name : *names) {
        const std::string fromChild = backend::ChildPathOf(from, name);
        const std::string toChild = backend::ChildPathOf(to, name);
        auto info = win::Inspect(fromChild, false, "lstat");
        if (!info) return Fail(std::move(info.error()));
        if (info->kind == FileKind::File) {
            if (auto linked = linkOrCopyFile(fromChild, toChild); !linked) return linked;
        } else if (info->kind == FileKind::Folder) {
            if (!CreateDirectoryW(WidePath(toChild).c_str(), nullptr)) return Fail(LastError("mkdir", toChild));
            if (auto filled = copyFolderContent(fromChild, toChild); !filled) return filled;
        }
        // Symbolic links need a privilege to be made on Windows, and an installed application
        // does not ship them; they are left out like sockets and devices on Linux.
    }
    return {};
}

}  // namespace

Result<void> LinkOrCopy(const std::string& from, const std::string& to) { return linkOrCopyFile(from, to); }

Result<Folder> Folder::openPath(const std::string& clean) {
    auto h = openFolder(clean, "open", "open");
    if (!h) return Fail(std::move(h.error()));
    const int fd = win::AdoptHandle(*h);
    if (fd < 0) return Fail(SystemError("open", clean, EMFILE));
    return Folder(fd, clean);
}

Result<Folder> Folder::openOrMakeElement(const std::string&, const std::string& child, unsigned) const {
    if (!CreateDirectoryW(WidePath(child).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return Fail(LastError("mkdir", child));
    }
    auto h = openFolder(child, "open", "mkdir");
    if (!h) return Fail(std::move(h.error()));
    const int fd = win::AdoptHandle(*h);
    if (fd < 0) return Fail(SystemError("open", child, EMFILE));
    return Folder(fd, child);
}

Result<File> Folder::createElement(const std::string&, const std::string& child, unsigned) const {
    HANDLE h = CreateFileW(WidePath(child).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open", child));
    const int fd = win::AdoptHandle(h);
    if (fd < 0) return Fail(SystemError("open", child, EMFILE));
    return File(fd, child);
}

Result<void> Folder::renameElement(const std::string&, const std::string& fromPath, const Folder&,
                                   const std::string&, const std::string& toPath) const {
    if (!MoveFileExW(WidePath(fromPath).c_str(), WidePath(toPath).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return Fail(LastError("rename", fromPath + " " + toPath));
    }
    return {};
}

Result<void> Folder::removeElement(const std::string&, const std::string& child) const { return RemoveFile(child); }

Result<void> Folder::setElementPermissions(const std::string&, const std::string& child, unsigned) const {
    auto info = win::Inspect(child, false, "chmod");
    if (!info) return Fail(std::move(info.error()));
    if (info->kind == FileKind::Link) return Fail(SystemError("chmod", child, ELOOP));
    // Windows has no permission bits to set.
    return {};
}

Result<FileInfo> Folder::elementInfo(const std::string&, const std::string& child) const {
    return win::Inspect(child, false, "lstat");
}

Result<std::uint64_t> Folder::FreeSpace() const {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(WidePath(m_path).c_str(), &available, nullptr, nullptr)) {
        return Fail(LastError("statfs", m_path));
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

Result<void> CopyTreeAsLinks(const std::string& from, const std::string& to) {
    auto info = win::Inspect(from, true, "open");
    if (!info) return Fail(std::move(info.error()));
    if (info->kind != FileKind::Folder) return Fail(SystemError("open", from, ENOTDIR));
    // A second name of a running executable could not be removed until the program ends, so
    // the copy could be neither changed nor dropped.
    if (auto refused = win::RefuseFolderOfRunningProgram("link", from, from); !refused) return refused;
    if (!CreateDirectoryW(WidePath(to).c_str(), nullptr)) return Fail(LastError("mkdir", to));
    auto filled = copyFolderContent(from, to);
    if (!filled) (void)RemoveTree(to);
    return filled;
}

}  // namespace launcher::platform
