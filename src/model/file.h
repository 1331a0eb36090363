// A downloadable file attached to an entity (a release's archive, its single files, the
// launcher's executable, pictures), and the batch that lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/batch.h"
#include "model/entity.h"

namespace launcher::model {

// Values of File::Type and File::Platform that the launcher looks for.
inline constexpr const char* kFileTypeReleaseArchive = "release-archive";
inline constexpr const char* kFileTypeRelease = "release";
inline constexpr const char* kFileTypeLauncher = "launcher";
inline constexpr const char* kFileTypeAppCardImage = "launcher-app-card-image";
inline constexpr const char* kFileTypeAppBackgroundImage = "launcher-app-background-image";
inline constexpr const char* kPlatformWin64 = "Win64";

struct File : EntityTrait, Timestamps {
    std::string Type;
    std::string Url;
    std::optional<std::string> Mime;
    std::optional<std::int64_t> Size;
    std::int64_t Version = 0;
    std::string Deployment;  // "deploymentType"
    std::string Platform;
    std::optional<Uuid> UploadedBy;
    std::optional<std::int64_t> Width;
    std::optional<std::int64_t> Height;
    std::int64_t Index = 0;  // "variation"
    std::optional<std::string> OriginalPath;
    std::optional<std::string> Hash;

    std::string String() const;

    bool operator==(const File&) const = default;
};

}  // namespace launcher::model
