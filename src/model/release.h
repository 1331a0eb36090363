// A release of an application, of an SDK or of the launcher; its files are the Files batch of
// its entity fields.
#pragma once

#include <optional>
#include <string>

#include "model/entity.h"

namespace launcher::model {

struct ReleaseV2 : Entity {
    std::optional<Uuid> EntityId;  // the entity the release belongs to
    std::string Version;           // a semantic version text
    std::string CodeVersion;
    std::string ContentVersion;
    std::optional<std::string> Name;
    std::optional<std::string> Description;
    bool Archive = false;  // one zip archive ("release-archive") rather than separate files
    Box<AppV2> App;

    std::string String() const;

    bool operator==(const ReleaseV2&) const = default;
};

}  // namespace launcher::model
