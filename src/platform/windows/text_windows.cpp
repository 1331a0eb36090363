/*
 * Converts text, paths and error codes between Windows and the launcher. Wide and Narrow call the
 * Windows converters twice, first for the length and then to fill a string of that size; WidePath
 * and SlashedPath add the change of separators. WindowsError turns a code into an Error through
 * ErrnoFor, after checking whether a plain file blocks the path, and LastError feeds it the
 * thread's current code.
 */
#include "platform/windows/text_windows.h"

#include <cerrno>

namespace launcher::platform::win {

std::wstring Wide(std::string_view text) {
    // MultiByteToWideChar fails for a length of 0, so empty input has to return before it.
    if (text.empty()) return {};
    // With an explicit length the count leaves out a terminator: the two bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring WidePath(std::string_view path) {
    std::wstring wide = Wide(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    return wide;
}

std::string SlashedPath(std::wstring_view path) {
    // The \\?\ prefix of a long path is Windows' own business.
    if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
    std::string out = Narrow(path);
    // Replacing single bytes cannot split a character, since every byte of a multi-byte UTF-8
    // sequence is 0x80 or higher.
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

int ErrnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CURRENT_DIRECTORY:
            return EACCES;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_TOO_MANY_LINKS:
            return EMLINK;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_BAD_FORMAT:
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;
        default:
            return EIO;
    }
}

namespace {

// Linux says "not a directory" when a file stands where the path needs a folder; Windows says
// only that the path is not found. An ancestor that is a file tells the two apart.
bool fileInTheWay(std::string_view path) {
    std::string p(path);
    while (true) {
        const size_t slash = p.find_last_of("/\\");
        if (slash == std::string::npos || slash == 0) return false;
        // Drops the last element: for C:/a/b.txt/c the first probe is C:/a/b.txt, and if that is a
        // file the answer is true.
        p.resize(slash);
        if (p.size() == 2 && p[1] == ':') return false;
        const DWORD attributes = GetFileAttributesW(WidePath(p).c_str());
        // The nearest ancestor that exists decides; a missing one sends the loop a level up, until
        // a root, a bare drive or a single element ends it with false.
        if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
}

}  // namespace

Error WindowsError(std::string_view op, std::string_view path, DWORD error) {
    if (error == ERROR_PATH_NOT_FOUND && fileInTheWay(path)) return SystemError(op, path, ENOTDIR);
    return SystemError(op, path, ErrnoFor(error));
}

// GetLastError is read as an argument, before the ancestor probe in WindowsError can overwrite the
// code.
Error LastError(std::string_view op, std::string_view path) { return WindowsError(op, path, GetLastError()); }

}  // namespace launcher::platform::win
