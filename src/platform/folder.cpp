// The parts of folder handles that are the same on every platform: the rule that every child is
// one path element, the children's paths, the temporary names and their clashes. The system
// calls are in posix/folder_posix.cpp and windows/folder_windows.cpp.
#include "platform/folder.h"

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/backend.h"

namespace launcher::platform {

namespace {

// The characters that end a path element. Windows takes "\\" as a separator too, and ":" in a
// name would name a drive or another stream of the file.
#if defined(_WIN32)
constexpr std::string_view kSeparators = "/\\";
constexpr std::string_view kElementEnds = "/\\:";
#else
constexpr std::string_view kSeparators = "/";
constexpr std::string_view kElementEnds = "/";
#endif

bool isSingleElement(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(kElementEnds) == std::string_view::npos;
}

// A name that is more than one path element could lead elsewhere; it is refused before any call.
Error invalidName(std::string_view op, const std::string& path) {
    return Error(SystemError(op, path, EINVAL).Message(), ErrorCode::InvalidArgument);
}

// Twelve hex digits that differ from call to call and from process to process; the exclusive
// create settles the rare clash.
std::string uniqueSuffix() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ backend::CurrentProcessId();
    }();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return fmt::format("{:012x}", x & 0xFFFFFFFFFFFFull);
}

}  // namespace

namespace backend {

std::string ChildPathOf(const std::string& base, std::string_view name) {
    std::string child = base;
    if (child.empty() || child.back() != '/') child += '/';
    child += name;
    return child;
}

}  // namespace backend

Result<Folder> Folder::Open(const std::string& path) { return openPath(path::Clean(path)); }

std::string Folder::ChildPath(std::string_view name) const { return backend::ChildPathOf(m_path, name); }

Result<Folder> Folder::OpenOrMakeChild(std::string_view name, unsigned permissions) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("mkdir", child));
    return openOrMakeElement(std::string(name), child, permissions);
}

Result<TempFile> Folder::CreateTemp(std::string_view prefix, unsigned permissions) const {
    if (prefix.find_first_of(kSeparators) != std::string_view::npos) {
        return Fail(invalidName("open", ChildPath(prefix)));
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = std::string(prefix) + uniqueSuffix();
        auto file = createElement(name, ChildPath(name), permissions);
        if (file) return TempFile{std::move(*file), std::move(name)};
        if (!IsExist(file.error()) || attempt >= 100) return Fail(std::move(file.error()));
    }
}

Result<File> Folder::CreateChild(std::string_view name, unsigned permissions) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("open", child));
    return createElement(std::string(name), child, permissions);
}

Result<void> Folder::RenameChild(std::string_view from, std::string_view to) const {
    const std::string fromPath = ChildPath(from);
    const std::string toPath = ChildPath(to);
    if (!isSingleElement(from) || !isSingleElement(to)) return Fail(invalidName("rename", fromPath + " " + toPath));
    return renameElement(std::string(from), fromPath, *this, std::string(to), toPath);
}

Result<void> Folder::MoveChild(std::string_view from, const Folder& folder, std::string_view to) const {
    const std::string fromPath = ChildPath(from);
    const std::string toPath = folder.ChildPath(to);
    if (!isSingleElement(from) || !isSingleElement(to)) return Fail(invalidName("rename", fromPath + " " + toPath));
    return renameElement(std::string(from), fromPath, folder, std::string(to), toPath);
}

Result<void> Folder::RemoveChild(std::string_view name) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("remove", child));
    return removeElement(std::string(name), child);
}

Result<void> Folder::SetChildPermissions(std::string_view name, unsigned permissions) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("chmod", child));
    return setElementPermissions(std::string(name), child, permissions);
}

Result<FileInfo> Folder::ChildInfo(std::string_view name) const {
    const std::string child = ChildPath(name);
    if (!isSingleElement(name)) return Fail(invalidName("lstat", child));
    return elementInfo(std::string(name), child);
}

}  // namespace launcher::platform
