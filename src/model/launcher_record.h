// The launcher's own catalogue record: its releases and the applications it offers.
#pragma once

#include <string>

#include "model/entity.h"

namespace launcher::model {

struct LauncherV2 : Entity {
    std::string Name;
    std::string Description;
    Box<ReleaseV2Batch> Releases;
    Box<AppV2Batch> Apps;

    // Sets Releases to a new, empty batch, replacing the one it had.
    void InitReleases();

    std::string String() const;

    bool operator==(const LauncherV2&) const = default;
};

}  // namespace launcher::model
