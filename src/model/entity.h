// The pieces that every catalogue record is built from: its id, its times, and the common
// fields of an entity with its optional nested batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.h"
#include "core/uuid.h"
#include "model/box.h"
#include "model/fwd.h"

namespace launcher::model {

struct Identifier {
    Uuid Id;

    Uuid GetId() const { return Id; }
    std::string String() const;

    bool operator==(const Identifier&) const = default;
};

struct Timestamps {
    Time CreatedAt;
    std::optional<Time> UpdatedAt;

    std::string String() const;

    bool operator==(const Timestamps&) const = default;
};

struct EntityTrait : Identifier {
    std::optional<Uuid> EntityId;

    std::string String() const;

    bool operator==(const EntityTrait&) const = default;
};

struct Entity : Identifier, Timestamps {
    std::string EntityType;
    bool Public = false;
    std::int32_t Views = 0;
    Box<User> Owner;
    Box<AccessibleBatch> Accessibles;
    Box<FileBatch> Files;
    Box<LinkBatch> Links;
    Box<PropertyBatch> Properties;
    Box<LikableBatch> Likables;
    Box<CommentBatch> Comments;
    std::optional<std::int32_t> Liked;
    std::optional<std::int32_t> Likes;
    std::optional<std::int32_t> Dislikes;

    // Each sets the batch of its name to a new, empty batch, replacing the one it had.
    void InitAccessibles();
    void InitFiles();
    void InitLinks();
    void InitProperties();
    void InitLikables();
    void InitComments();

    std::string String() const;

    bool operator==(const Entity&) const = default;
};

}  // namespace launcher::model
