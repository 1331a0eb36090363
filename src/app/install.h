// Installing one release of an application into its folder beside the launcher, in named
// steps: find the files, download and check them, put them together in a staging folder, mark
// the version, swap the staged folder in, clean up. Both kinds of release (one archive, or
// loose files with their original paths) end the same way: the update flag goes off with an
// event that tells the page how the run ended.
#pragma once

#include "app/events.h"
#include "app/launcher_folder.h"
#include "app/options.h"
#include "core/error.h"
#include "model/model.h"

namespace launcher::app {

// Installs `release` of `app` (the record as the catalogue gave it for this operation). The
// caller holds the application busy and has turned the update flag on.
Result<void> InstallRelease(Events& events, const LauncherFolder& folder, const LauncherOptions& options,
                            const model::AppV2& app, const model::ReleaseV2& release);

}  // namespace launcher::app
