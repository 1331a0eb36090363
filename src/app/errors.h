// The launcher's fixed errors. Operations return these values themselves, so callers test
// them by code (Is) and the page by their text.
#pragma once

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

}  // namespace launcher::app
