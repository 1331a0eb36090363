/*
 * Turns the executable path stored at construction into folder paths: Root takes its parent or
 * passes on the stored error, and the other lookups start from Root and append fixed names.
 */
#include "app/launcher_folder.h"

#include <fmt/format.h>

#include "core/path.h"
#include "log/logger.h"

namespace launcher::app {

namespace {

// Shared by DownloadDir and App, so an application's download path stays under the folder that
// DownloadDir returns.
constexpr const char* kDownloadFolder = ".tmp";
constexpr const char* kCacheFolder = ".cache";

}  // namespace

LauncherFolder::LauncherFolder(platform::System& system) : m_executable(system.ExecutablePath()) {}

Result<std::string> LauncherFolder::Root() const {
    // Passed on without a move, because the stored error must answer later calls too.
    if (!m_executable) return Fail(m_executable.error());
    return path::Dir(*m_executable);
}

Result<std::string> LauncherFolder::DownloadDir() const {
    auto root = Root();
    if (!root) {
        const Error cause = Error::Wrap("failed to get executable path: ", std::move(root.error()));
        log::ProcessLogger().Error(fmt::format("failed to get current dir: {}", cause.Message()));
        return Fail(Error::Wrap("failed to get current dir: ", cause));
    }
    return path::Join({*root, kDownloadFolder});
}

Result<std::string> LauncherFolder::CacheDir() const {
    auto root = Root();
    if (!root) return Fail(std::move(root.error()));
    return path::Join({*root, kCacheFolder});
}

Result<AppPaths> LauncherFolder::App(const Uuid& id) const {
    auto root = Root();
    if (!root) return Fail(std::move(root.error()));
    AppFolders folders = AppFoldersFor(*root, id.String());
    // Copied before `folders` is moved into the result below, which carries the live path twice.
    std::string appDir = folders.live;
    return AppPaths{path::Join({*root, kDownloadFolder, id.String()}), std::move(appDir), std::move(folders)};
}

}  // namespace launcher::app
