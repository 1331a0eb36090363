// An access grant of a user to an entity.
#pragma once

#include <string>

#include "model/entity.h"

namespace launcher::model {

// In JSON the Timestamps fields come last, after the grant's own fields.
struct Accessible : EntityTrait, Timestamps {
    Uuid UserId;
    std::string Username;
    bool IsOwner = false;
    bool CanView = false;
    bool CanEdit = false;
    bool CanDelete = false;

    std::string String() const;

    bool operator==(const Accessible&) const = default;
};

}  // namespace launcher::model
