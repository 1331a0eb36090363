// The launcher's fixed errors. Operations return these values themselves, so callers test
// them by code (Is) and the page by their text.
#pragma once

#include "core/error.h"

namespace launcher::app {

inline const Error ErrNoUpdateAvailable{"no update available", ErrorCode::NoUpdateAvailable};
inline const Error ErrNoMetadata{"no metadata", ErrorCode::NoMetadata};
inline const Error ErrNoReleases{"no releases", ErrorCode::NoReleases};
inline const Error ErrNoReleaseFiles{"no release files", ErrorCode::NoReleaseFiles};
inline const Error ErrNoReleaseFileSize{"no release file size", ErrorCode::NoReleaseFileSize};
inline const Error ErrNoReleaseFileUrl{"no release file url", ErrorCode::NoReleaseFileUrl};
inline const Error ErrLauncherIsUpdating{"launcher is updating", ErrorCode::LauncherIsUpdating};
inline const Error ErrAppInstalled{"app installed", ErrorCode::AppInstalled};
inline const Error ErrAppIsUpdating{"app is updating", ErrorCode::AppIsUpdating};

}  // namespace launcher::app
