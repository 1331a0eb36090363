// A named web link of an entity.
#pragma once

#include <optional>
#include <string>

#include "model/entity.h"

namespace launcher::model {

// Built on Identifier alone: a link names no entity of its own.
struct Link : Identifier {
    std::string Url;
    std::optional<std::string> Name;  // written as null when absent

    std::string String() const;

    bool operator==(const Link&) const = default;
};

}  // namespace launcher::model
