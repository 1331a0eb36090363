// An open folder that names its children by single path elements, for writing a tree from
// outside data (an archive) without ever being led out of it: nothing here follows a symbolic
// link, so neither a crafted name nor a link already on disk reaches another folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/file.h"

namespace launcher::platform {

// A file made under a name of its own in a folder, to be renamed over its target once it is
// complete.
struct TempFile {
    File file;
    std::string name;  // the single path element inside the folder
};

// An open folder. It closes itself when it goes out of scope. Every child name must be one path
// element: not empty, not "." or "..", and without "/"; any other name fails with
// "<op> <path>: invalid argument" and the InvalidArgument code. Failures are SystemErrors that
// name the full path of the child ("mkdir <path>: <reason>").
class Folder {
public:
    Folder() = default;

    // Opens an existing folder; a symbolic link in the last element is refused.
    // Fails with "open <path>: <reason>" ("not a directory" for a file or a link).
    static Result<Folder> Open(const std::string& path);

    // Opens the child folder, making it with the given permission bits (the umask applies) when
    // it is missing. An existing folder keeps its bits. Anything else in its place, a symbolic
    // link included, fails with "mkdir <path>: not a directory" and is never followed.
    Result<Folder> OpenOrMakeChild(std::string_view name, unsigned permissions) const;

    // Makes a new file under a name that starts with prefix and did not exist before, opened for
    // writing, with the given permission bits (the umask applies). The bits need not include
    // write access: the handle writes all the same. Fails with "open <path>: <reason>".
    Result<TempFile> CreateTemp(std::string_view prefix, unsigned permissions) const;

    // Makes a new file of that name, opened for writing, with the given permission bits (the
    // umask applies); anything already there, a symbolic link included, fails with
    // "open <path>: file exists" and is left as it is.
    Result<File> CreateChild(std::string_view name, unsigned permissions) const;

    // Renames a child within the folder, replacing a file or a symbolic link at the new name
    // (the link itself, never what it points to). Fails with "rename <from> <to>: <reason>".
    Result<void> RenameChild(std::string_view from, std::string_view to) const;
    // The same into another folder on the same file system, under the name `to` there.
    Result<void> MoveChild(std::string_view from, const Folder& folder, std::string_view to) const;

    // Removes a file or a symbolic link; a folder is refused. Fails with "remove <path>: <reason>".
    Result<void> RemoveChild(std::string_view name) const;

    // Sets the 07777 bits of a child; a symbolic link is refused, never followed.
    // Fails with "chmod <path>: <reason>".
    Result<void> SetChildPermissions(std::string_view name, unsigned permissions) const;

    // What the child itself is, a symbolic link included. Fails with "lstat <path>: <reason>".
    Result<FileInfo> ChildInfo(std::string_view name) const;

    // Bytes available to this user on the file system that holds the folder.
    // Fails with "statfs <path>: <reason>".
    Result<std::uint64_t> FreeSpace() const;

    // The path the folder was opened by, and the full path of a child, for messages.
    const std::string& Path() const { return m_path; }
    std::string ChildPath(std::string_view name) const;

    bool IsOpen() const { return m_handle.Valid(); }

private:
    Folder(int fd, std::string path) : m_handle(fd), m_path(std::move(path)) {}

    // The system's side of each operation (folder_posix.cpp, folder_windows.cpp), called by the
    // portable part (folder.cpp) once the names are known to be single path elements; `child`,
    // `fromPath` and `toPath` are the full paths for messages.
    static Result<Folder> openPath(const std::string& clean);
    Result<Folder> openOrMakeElement(const std::string& name, const std::string& child, unsigned permissions) const;
    Result<File> createElement(const std::string& name, const std::string& child, unsigned permissions) const;
    Result<void> renameElement(const std::string& from, const std::string& fromPath, const Folder& folder,
                               const std::string& to, const std::string& toPath) const;
    Result<void> removeElement(const std::string& name, const std::string& child) const;
    Result<void> setElementPermissions(const std::string& name, const std::string& child, unsigned permissions) const;
    Result<FileInfo> elementInfo(const std::string& name, const std::string& child) const;

    FileHandle m_handle;
    std::string m_path;
};

}  // namespace launcher::platform
