// A typed key and value attached to an entity.
#pragma once

#include <string>

#include "model/entity.h"

namespace launcher::model {

struct Property : EntityTrait {
    std::string Type;
    std::string Name;
    std::string Value;

    std::string String() const;

    bool operator==(const Property&) const = default;
};

}  // namespace launcher::model
