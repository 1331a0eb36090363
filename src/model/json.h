// Reading catalogue records from JSON and writing them to JSON.
//
// Reading: each key is matched to the field with exactly that key, else to one whose key
// differs only in (ASCII) letter case; when an object has both, the exact key wins. Unknown
// keys are skipped. null makes an optional value absent and leaves any other field as it was.
// A value of the wrong JSON kind, a number that does not fit the field's width or sign, or a
// UUID or time text that does not parse fails the whole decoding with a message naming the
// field; input that ends early fails with "unexpected end of JSON input".
//
// Writing: keys in field order with contained records flat, each written or left out as the
// record's rules say; UUIDs in canonical form, times as RFC 3339.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "model/fwd.h"

namespace launcher::model {

// Every type that the functions below accept.
#define LAUNCHER_MODEL_JSON_TYPES(X)                                                                   \
    X(Identifier)                                                                                      \
    X(Timestamps)                                                                                      \
    X(EntityTrait)                                                                                     \
    X(Entity)                                                                                          \
    X(AppV2)                                                                                           \
    X(ReleaseV2)                                                                                       \
    X(LauncherV2)                                                                                      \
    X(SDK)                                                                                             \
    X(File)                                                                                            \
    X(User)                                                                                            \
    X(Persona)                                                                                         \
    X(Presence)                                                                                        \
    X(Accessible)                                                                                      \
    X(Link)                                                                                            \
    X(Property)                                                                                        \
    X(Likable)                                                                                         \
    X(Comment)                                                                                         \
    X(Status)                                                                                          \
    X(AccessibleBatch)                                                                                 \
    X(AppV2Batch)                                                                                      \
    X(CommentBatch)                                                                                    \
    X(FileBatch)                                                                                       \
    X(LikableBatch)                                                                                    \
    X(LinkBatch)                                                                                       \
    X(PropertyBatch)                                                                                   \
    X(ReleaseV2Batch)                                                                                  \
    X(LauncherV2Wrapper)                                                                               \
    X(AppV2Wrapper)                                                                                    \
    X(AppV2ListWrapper)                                                                                \
    X(std::vector<AppV2>)                                                                              \
    X(AppV2List)

// Parses the text and reads it into a new T.
template <class T>
Result<T> Decode(std::string_view json);

// Reads an already parsed document into a new T.
template <class T>
Result<T> FromJson(const nlohmann::json& json);

// The JSON form of a value. nlohmann::json keeps its keys sorted; use ToOrderedJson or Encode
// where the field order matters.
template <class T>
nlohmann::json ToJson(const T& value);

// The JSON form with the keys in field order.
template <class T>
nlohmann::ordered_json ToOrderedJson(const T& value);

// The JSON text, keys in field order. Text that is not valid UTF-8 is written with U+FFFD in
// place of the bad bytes.
template <class T>
std::string Encode(const T& value);

#define LAUNCHER_MODEL_DECLARE_JSON(T)                                                                 \
    extern template Result<T> Decode<T>(std::string_view);                                             \
    extern template Result<T> FromJson<T>(const nlohmann::json&);                                      \
    extern template nlohmann::json ToJson<T>(const T&);                                                \
    extern template nlohmann::ordered_json ToOrderedJson<T>(const T&);                                 \
    extern template std::string Encode<T>(const T&);
LAUNCHER_MODEL_JSON_TYPES(LAUNCHER_MODEL_DECLARE_JSON)
#undef LAUNCHER_MODEL_DECLARE_JSON

// So that a record converts where nlohmann::json is expected: nlohmann::json j = app;
#define LAUNCHER_MODEL_DECLARE_TO_JSON(T) void to_json(nlohmann::json& json, const T& value);
LAUNCHER_MODEL_DECLARE_TO_JSON(Identifier)
LAUNCHER_MODEL_DECLARE_TO_JSON(Timestamps)
LAUNCHER_MODEL_DECLARE_TO_JSON(EntityTrait)
LAUNCHER_MODEL_DECLARE_TO_JSON(Entity)
LAUNCHER_MODEL_DECLARE_TO_JSON(AppV2)
LAUNCHER_MODEL_DECLARE_TO_JSON(ReleaseV2)
LAUNCHER_MODEL_DECLARE_TO_JSON(LauncherV2)
LAUNCHER_MODEL_DECLARE_TO_JSON(SDK)
LAUNCHER_MODEL_DECLARE_TO_JSON(File)
LAUNCHER_MODEL_DECLARE_TO_JSON(User)
LAUNCHER_MODEL_DECLARE_TO_JSON(Persona)
LAUNCHER_MODEL_DECLARE_TO_JSON(Presence)
LAUNCHER_MODEL_DECLARE_TO_JSON(Accessible)
LAUNCHER_MODEL_DECLARE_TO_JSON(Link)
LAUNCHER_MODEL_DECLARE_TO_JSON(Property)
LAUNCHER_MODEL_DECLARE_TO_JSON(Likable)
LAUNCHER_MODEL_DECLARE_TO_JSON(Comment)
LAUNCHER_MODEL_DECLARE_TO_JSON(Status)
#undef LAUNCHER_MODEL_DECLARE_TO_JSON

}  // namespace launcher::model
