// Names of the catalogue records, for headers that only mention them.
#pragma once

#include <optional>
#include <vector>

namespace launcher::model {

struct Identifier;
struct Timestamps;
struct EntityTrait;
struct Entity;
struct AppV2;
struct ReleaseV2;
struct LauncherV2;
struct SDK;
struct File;
struct User;
struct Persona;
struct Presence;
struct Accessible;
struct Link;
struct Property;
struct Likable;
struct Comment;
struct Status;

template <class T>
struct Batch;

// The named batches are batches of their element kind. The one whose text form differs,
// FileBatch, gets it from its element kind (see batch.h).
using AccessibleBatch = Batch<Accessible>;
using AppV2Batch = Batch<AppV2>;
using CommentBatch = Batch<Comment>;
using FileBatch = Batch<File>;
using LikableBatch = Batch<Likable>;
using LinkBatch = Batch<Link>;
using PropertyBatch = Batch<Property>;
using ReleaseV2Batch = Batch<ReleaseV2>;

template <class T>
struct Wrapper;

// The application list of a catalogue page: absent (no "data" or "data": null) is not the
// same as an empty list ("data": []).
using AppV2List = std::optional<std::vector<AppV2>>;

using LauncherV2Wrapper = Wrapper<LauncherV2>;
using AppV2Wrapper = Wrapper<AppV2>;
using AppV2ListWrapper = Wrapper<AppV2List>;

}  // namespace launcher::model
