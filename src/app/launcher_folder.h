// The folder of the running executable and the one place that names what the launcher keeps
// in it:
//
//   apps/<id>           an installed application (with its staging and set-aside folders,
//                       app/staging.h)
//   .tmp/<id>           an application's download while it is installed
//   .tmp                the download folder, also of the self-update's new launcher
//   .cache              the catalogue's last good answers (app/offline_cache.h)
//   .version            the launcher's own marker, written beside the executable
//
// The executable's path is asked for once, when the launcher is made, and kept: every path
// below comes from that one answer, and a failure to find it is the same failure each time.
#pragma once

#include <string>

#include "app/staging.h"
#include "core/error.h"
#include "core/uuid.h"
#include "platform/system.h"

namespace launcher::app {

// Where one application's operation works.
struct AppPaths {
    std::string download;  // the download file or folder under ".tmp"
    std::string appDir;    // the application's folder under "apps"
    AppFolders folders;    // the live, staging and set-aside folders of the transaction
};

class LauncherFolder {
public:
    explicit LauncherFolder(platform::System& system);

    // The running executable and its folder; both fail with the system's own error.
    const Result<std::string>& Executable() const { return m_executable; }
    Result<std::string> Root() const;
    // The download folder ".tmp"; the folder itself is not created here. Fails with "failed
    // to get current dir: ..." (also written to the process's log).
    Result<std::string> DownloadDir() const;
    // The folder of the catalogue's kept answers.
    Result<std::string> CacheDir() const;
    // The paths of one application.
    Result<AppPaths> App(const Uuid& id) const;

private:
    Result<std::string> m_executable;
};

}  // namespace launcher::app
