#include "app/download_dir.h"

#include <fmt/format.h>

#include "core/path.h"
#include "log/logger.h"

namespace launcher::app {

Result<std::string> getDownloadDir(platform::System& system) {
    auto dir = platform::GetCurrentDir(system);
    if (!dir) {
        log::ProcessLogger().Error(fmt::format("failed to get current dir: {}", dir.error().Message()));
        return Fail(Error::Wrap("failed to get current dir: ", dir.error()));
    }
    return path::Join({*dir, ".tmp"});
}

}  // namespace launcher::app
