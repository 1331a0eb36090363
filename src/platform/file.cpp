// The parts of files that are the same on every platform: the open modes, the close, whole-file
// reads and writes built on File, and the write fault that tests install.
#include "platform/file.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/backend.h"

namespace launcher::platform {

OpenMode OpenMode::Read() { return OpenMode{}; }

OpenMode OpenMode::CreateTruncate(unsigned permissions) {
    OpenMode mode;
    mode.access = Access::Write;
    mode.create = true;
    mode.truncate = true;
    mode.permissions = permissions;
    return mode;
}

OpenMode OpenMode::CreateNew(unsigned permissions) {
    OpenMode mode;
    mode.access = Access::Write;
    mode.create = true;
    mode.exclusive = true;
    mode.permissions = permissions;
    return mode;
}

OpenMode OpenMode::Append(unsigned permissions) {
    OpenMode mode;
    mode.access = Access::Write;
    mode.create = true;
    mode.append = true;
    mode.permissions = permissions;
    return mode;
}

OpenMode OpenMode::WithRead() const {
    OpenMode mode = *this;
    mode.access = Access::ReadWrite;
    return mode;
}

namespace {

// The write fault that tests install to stand for a full disk. The flag keeps the ordinary
// write free of the lock while no hook is set.
std::atomic<bool> g_writeFaultSet{false};
std::mutex g_writeFaultMutex;
std::function<int(const std::string&, std::uint64_t)> g_writeFault;

// The errno value that the test hook asks for at this write, or 0. The offset is only asked
// while a hook is set, so an ordinary write costs one load.
int injectedWriteFault(const std::string& path, int fd) {
    if (!g_writeFaultSet.load(std::memory_order_acquire)) return 0;
    std::function<int(const std::string&, std::uint64_t)> hook;
    {
        std::lock_guard lock(g_writeFaultMutex);
        hook = g_writeFault;
    }
    if (!hook) return 0;
    return hook(path, backend::WriteOffset(fd));
}

}  // namespace


Result<size_t> File::Read(void* buffer, size_t size) { return ReadDescriptor(m_handle.Get(), m_path, buffer, size); }

Result<void> File::WriteAll(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        if (const int fault = injectedWriteFault(m_path, m_handle.Get()); fault != 0) {
            return Fail(SystemError("write", m_path, fault));
        }
        const auto wrote = backend::WriteSome(m_handle.Get(), p, size);
        if (wrote.error != 0) return Fail(SystemError("write", m_path, wrote.error));
        p += wrote.bytes;
        size -= wrote.bytes;
    }
    return {};
}

Result<void> File::Close() {
    if (const int err = m_handle.Close(); err != 0) return Fail(SystemError("close", m_path, err));
    return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
    auto file = File::Open(path, OpenMode::Read());
    if (!file) return Fail(std::move(file.error()));
    std::string content;
    char buffer[32 * 1024];
    while (true) {
        auto n = file->Read(buffer, sizeof buffer);
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) break;
        if (content.size() + *n > limit) return Fail(fmt::format("read {}: file is larger than {} bytes", path, limit));
        content.append(buffer, *n);
    }
    return content;
}

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned permissions) {
    auto file = File::Open(path, OpenMode::CreateTruncate(permissions));
    if (!file) return Fail(std::move(file.error()));
    auto written = file->WriteAll(data);
    auto closed = file->Close();
    if (!written) return written;
    return closed;
}

void SetWriteFaultForTesting(std::function<int(const std::string& path, std::uint64_t offset)> hook) {
    std::lock_guard lock(g_writeFaultMutex);
    g_writeFaultSet.store(static_cast<bool>(hook), std::memory_order_release);
    g_writeFault = std::move(hook);
}

}  // namespace launcher::platform
