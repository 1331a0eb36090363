// The launcher's fixed errors. Operations return these values themselves, so callers test
// them by code (Is) and the page by their text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher::app {

inline const Error ErrNoUpdateAvailable = Error::Sentinel("no update available");
inline const Error ErrNoMetadata = Error::Sentinel("no metadata");
inline const Error ErrNoReleases = Error::Sentinel("no releases");
inline const Error ErrNoReleaseFiles = Error::Sentinel("no release files");
inline const Error ErrNoReleaseFileSize = Error::Sentinel("no release file size");
inline const Error ErrNoReleaseFileUrl = Error::Sentinel("no release file url");
inline const Error ErrLauncherIsUpdating = Error::Sentinel("launcher is updating");
inline const Error ErrAppInstalled = Error::Sentinel("app installed");
inline const Error ErrAppIsUpdating = Error::Sentinel("app is updating");

// The refusal of an update or a removal while a program runs from the application's folder:
// replacing or removing its files then would lose what it writes. `name` is the application's
// name (its id when it has none), `action` what the user must close it for ("update",
// "remove it"): "<name> is running: close it to <action>".
inline Error AppRunningError(const std::string& name, std::string_view action) {
    return Error(name + " is running: close it to " + std::string(action));
}

}  // namespace launcher::app
