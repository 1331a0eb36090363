/*
 * Builds a LauncherFolder for one call and returns its download directory.
 */
#include "app/download_dir.h"

#include "app/launcher_folder.h"

namespace launcher::app {

Result<std::string> getDownloadDir(platform::System& system) { return LauncherFolder(system).DownloadDir(); }

}  // namespace launcher::app
