// Files and folders: an open file that closes itself, and the folder operations the launcher
// needs (make, list, remove, rename, inspect). Every failure is a SystemError of the form
// "<op> <path>: <reason>" whose code tells a missing file or a refused access apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace launcher::platform {

// An open handle of the operating system kept as a number (a descriptor on Linux, a C runtime
// number on Windows) that closes itself: File, Folder and the backends' short-lived handles
// keep one. Only the close differs between the systems; it lives in each backend.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() { (void)Close(); }
    FileHandle(FileHandle&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            (void)Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Closes the handle; a second close does nothing. The handle is gone whatever the close
    // reports: the errno value of a failed close, or 0.
    int Close();

    bool Valid() const { return m_fd >= 0; }
    int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

// How a file is opened. Start from one of the named forms and adjust a field when a caller
// needs something in between.
struct OpenMode {
    enum class Access { Read, Write, ReadWrite };

    Access access = Access::Read;
    bool create = false;       // make the file when it is missing
    bool exclusive = false;    // with create: fail with an Exist error when it is already there
    bool truncate = false;     // empty an existing file
    bool append = false;       // every write goes to the end
    bool noFollow = false;     // refuse to open through a symbolic link
    unsigned permissions = 0;  // bits for a file that is made (the umask applies)

    // Reading an existing file.
    static OpenMode Read();
    // Writing from the start: made when missing, emptied when present.
    static OpenMode CreateTruncate(unsigned permissions);
    // Writing a file that must not exist yet.
    static OpenMode CreateNew(unsigned permissions);
    // Writing at the end: made when missing, kept when present.
    static OpenMode Append(unsigned permissions);
    // The same mode with read access added to write access.
    OpenMode WithRead() const;
};

// An open file. It closes itself when it goes out of scope; call Close to learn whether the
// close failed (a full disk may only show there).
class File {
public:
    File() = default;

    // Fails with "open <path>: <reason>".
    static Result<File> Open(const std::string& path, const OpenMode& mode);

    // Reads up to size bytes; 0 means the end of the file. Interrupted reads are resumed.
    // Fails with "read <path>: <reason>".
    Result<size_t> Read(void* buffer, size_t size);
    // Writes every byte, resuming after short writes and interruptions.
    // Fails with "write <path>: <reason>".
    Result<void> WriteAll(const void* data, size_t size);
    Result<void> WriteAll(std::string_view data) { return WriteAll(data.data(), data.size()); }
    // Flushes the file's data to the disk. Fails with "sync <path>: <reason>".
    Result<void> Sync();
    // Asks the system to start writing the file's data to the disk now, without waiting for
    // it, so that a later flush of many files finds most of the work done. Only a hint: it
    // never fails, and where the system has no such request it does nothing.
    void StartWriteback();
    // Closes the file; a second close does nothing. Fails with "close <path>: <reason>".
    Result<void> Close();

    bool IsOpen() const { return m_handle.Valid(); }
    const std::string& Path() const { return m_path; }
    // The operating system's handle, for code that reads through an interface of its own.
    int Descriptor() const { return m_handle.Get(); }

private:
    // A folder handle makes files relative to itself.
    friend class Folder;
    File(int fd, std::string path) : m_handle(fd), m_path(std::move(path)) {}
    FileHandle m_handle;
    std::string m_path;
};

// Reads from a handle that the caller owns; errors name the path. File::Read is built on it.
Result<size_t> ReadDescriptor(int fd, std::string_view path, void* buffer, size_t size);

// The whole content of a file, or "read <path>: file is larger than <limit> bytes" when it
// holds more than limit bytes.
Result<std::string> ReadFile(const std::string& path, size_t limit);

// Creates or empties the file and writes the data to it with the given permission bits (the
// umask applies). Fails with the open, write or close error.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned permissions);

enum class FileKind { File, Folder, Link, Other };

struct FileInfo {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    unsigned permissions = 0;  // the 07777 bits
    std::uint64_t device = 0;  // device and inode tell whether two paths are the same file
    std::uint64_t inode = 0;
};

// What the path names, following symbolic links. Fails with "stat <path>: <reason>".
Result<FileInfo> Stat(const std::string& path);
// What the path names itself, a symbolic link included. Fails with "lstat <path>: <reason>".
Result<FileInfo> Lstat(const std::string& path);

// Makes a folder and every missing ancestor with the given permission bits (the umask
// applies). An existing folder is success; an existing non-folder fails with
// "mkdir <path>: not a directory".
Result<void> MakeDirs(const std::string& path, unsigned permissions);

// Removes a file, a link or an empty folder. Fails with "remove <path>: <reason>".
Result<void> Remove(const std::string& path);
// Removes a file or a link; a folder is refused ("remove <path>: is a directory").
Result<void> RemoveFile(const std::string& path);

// Removes the path and everything under it without following symbolic links (a link is
// removed, never what it points to). A missing path is success. It keeps going after a
// failure and reports the first one: "lstat <path>: ...", "open <folder>: ..." or
// "unlinkat <path>: ...".
Result<void> RemoveTree(const std::string& path);

// Makes the folder `to` (which must not exist; its parent must) as a copy of the folder `from`
// that shares the files' data: regular files become hard links to the originals, symbolic
// links are made again with the same target text (never followed), and folders are made fresh
// with the same permission bits. Where a hard link cannot be made (another file system, a
// refusal, too many links) the file's bytes are copied with its permission bits. Other kinds of
// file (sockets, pipes, devices) are left out. A missing `from` fails with the NotExist code and
// makes nothing, so the caller can start from an empty folder instead. On any other failure the
// part of `to` made so far is removed again. Fails with "open <path>: ...", "mkdir <path>: ...",
// "link <from> <to>: ...", "readlink <path>: ...", "symlink <path>: ...", "read <path>: ...",
// "write <path>: ..." or "chmod <path>: ...".
//
// Because the copy shares its files with the original, writing into one of its files changes
// the original too: whoever fills the copy must replace files (a new file renamed over the
// name), never write into them or change their permission bits.
Result<void> CopyTreeAsLinks(const std::string& from, const std::string& to);

// Makes `to` a second name of the file `from` (a hard link); where the file system refuses, a
// copy with the same permission bits. `to` must not exist. Fails with "link <from> <to>: ...".
Result<void> LinkOrCopy(const std::string& from, const std::string& to);

// Moves a file or folder to a new name, replacing a file there.
// Fails with "rename <from> <to>: <reason>".
Result<void> Rename(const std::string& from, const std::string& to);

// Sets the 07777 bits. Fails with "chmod <path>: <reason>".
Result<void> SetPermissions(const std::string& path, unsigned permissions);

// The permission bits that the process's umask takes away from what it makes (none where the
// system has no such bits), for bits set on a file after it was made that must read as if it
// had been made with them.
unsigned CreationMask();

// The names in a folder, "." and ".." left out, in no particular order.
// Fails with "open <path>: <reason>" or "readdirent <path>: <reason>".
Result<std::vector<std::string>> ListFolder(const std::string& path);

// Bytes available to this user on the file system that holds the path.
// Fails with "statfs <path>: <reason>".
Result<std::uint64_t> FreeSpace(const std::string& path);

// Test seam: makes File::WriteAll fail as a full or broken disk would. While a hook is set, it
// is asked before each write with the file's path and the offset the write starts at; a
// non-zero errno it returns fails that write with "write <path>: <reason>" (ENOSPC gives "no
// space left on device"), and 0 lets the write happen. An empty function removes the hook.
// Setting and clearing are thread-safe. Only tests set it.
void SetWriteFaultForTesting(std::function<int(const std::string& path, std::uint64_t offset)> hook);

// Flushes every file of the file system that holds the path to the disk: one call before a
// swap of folders makes what was written durable, where a flush per file would cost a disk
// round trip each. Fails with "syncfs <path>: <reason>".
Result<void> SyncFileSystem(const std::string& path);

// Flushes a folder's entries (names made, renamed or removed in it) to the disk.
// Fails with "sync <path>: <reason>".
Result<void> SyncFolder(const std::string& path);

// Writes every byte to the standard error stream, unbuffered.
Result<void> WriteStandardError(std::string_view data);

// The process's current folder. Fails with "getwd: <reason>".
Result<std::string> WorkingFolder();

}  // namespace launcher::platform
