// An application of the catalogue.
#pragma once

#include <optional>
#include <string>

#include "model/entity.h"

namespace launcher::model {

struct AppV2 : Entity {
    std::string Name;
    std::optional<std::string> Description;
    bool External = false;
    Box<model::SDK> SDK;
    Box<ReleaseV2Batch> Releases;

    // Sets Releases to a new, empty batch, replacing the one it had.
    void InitReleases();

    std::string String() const;

    bool operator==(const AppV2&) const = default;
};

}  // namespace launcher::model
