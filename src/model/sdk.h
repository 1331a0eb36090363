// A software development kit with its releases.
#pragma once

#include <string>

#include "model/entity.h"

namespace launcher::model {

struct SDK : Entity {
    Box<ReleaseV2Batch> Releases;

    std::string String() const;

    bool operator==(const SDK&) const = default;
};

}  // namespace launcher::model
