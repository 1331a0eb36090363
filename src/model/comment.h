// A user's comment on an entity.
#pragma once

#include <string>

#include "model/entity.h"

namespace launcher::model {

struct Comment : EntityTrait {
    Uuid UserId;
    std::string Text;

    std::string String() const;

    bool operator==(const Comment&) const = default;
};

}  // namespace launcher::model
