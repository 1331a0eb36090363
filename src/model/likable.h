// A like (positive value) or dislike of a user.
#pragma once

#include <cstdint>
#include <string>

#include "model/entity.h"

namespace launcher::model {

// In JSON the Timestamps fields come last, after the like's own fields.
struct Likable : EntityTrait, Timestamps {
    Uuid UserId;
    std::int8_t Value = 0;

    std::string String() const;

    bool operator==(const Likable&) const = default;
};

}  // namespace launcher::model
