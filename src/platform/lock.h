// An exclusive lock on a file, between processes: the launcher holds one on a file in its
// folder for as long as it runs, so that only one launcher works on that folder at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace launcher::platform {

// The lock file in the launcher folder that the running launcher holds.
inline constexpr const char* LauncherLockName = "launcher.lock";

// An exclusive lock on a file (flock on Linux, LockFileEx on Windows). The file is made when
// it is missing and left in place afterwards. The lock is held until the object is destroyed
// or released, or the process ends in any way (a kill included); programs that the holder
// starts do not inherit it. Two holders in one process exclude each other as well.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(FileLock&& other) noexcept
        : m_handle(std::exchange(other.m_handle, invalid)), m_path(std::move(other.m_path)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            Release();
            m_handle = std::exchange(other.m_handle, invalid);
            m_path = std::move(other.m_path);
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock without waiting: the held lock, std::nullopt when another holder has it,
    // or an error when the file cannot be made or opened ("open <path>: <reason>") or locked
    // ("lock <path>: <reason>").
    static Result<std::optional<FileLock>> TryAcquire(const std::string& path);

    // Gives the lock up; a second release does nothing.
    void Release();

    bool Held() const { return m_handle != invalid; }
    const std::string& Path() const { return m_path; }

private:
    static constexpr std::intptr_t invalid = -1;
    FileLock(std::intptr_t handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}

    std::intptr_t m_handle = invalid;  // the descriptor on Linux, the HANDLE on Windows
    std::string m_path;
};

}  // namespace launcher::platform
