// Internal: the field list of every record, in record order, with JSON keys and writing
// rules. The JSON reader and writer and the generic field dump of the text forms all walk it,
// so the three cannot disagree about order or keys.
#pragma once

#include <string_view>
#include <optional>
#include <tuple>
#include <vector>

#include "model/model.h"

namespace launcher::model::schema {

// What kind of holder a field's type is, for the code that walks the fields.
template <class T>
inline constexpr bool kIsOptional = false;
// Matches the bare type only; a const or reference type falls back to false, so callers pass types
// without qualifiers, as template deduction from V& and const V& gives them.
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Kept apart from kIsOptional because the reader treats the two differently: a Box already holding
// a record is filled further, an optional is replaced.
template <class T>
inline constexpr bool kIsBox = false;
template <class T>
inline constexpr bool kIsBox<Box<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
// Covers vectors with the default allocator; any other would need its own specialization.
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// Applies to writing alone: the reader takes just the key and the member from a field, so a
// missing key is no error under either rule.
enum class Rule {
    Always,     // written in every case; an absent optional value as null
    // Judged by isEmpty in the JSON writer, where an optional holding 0 is not empty and a UUID or
    // time outside an optional never is.
    OmitEmpty,  // left out when empty: "", 0, false, absent, no elements
};

// A field reached through the member pointer M.
template <auto M>
struct Field {
    // Part of the type, not of the object, so that it can serve as a template argument, as
    // decodeMember needs; key and rule are ordinary data.
    static constexpr auto kMember = M;
    std::string_view key;
    Rule rule;
};

// The fields of a contained record B, expanded at this place.
template <class B>
struct Embed {
    using Type = B;
};

// Declared without a body, so a type that has no specialization fails the Record concept and stops
// at a static_assert in the JSON code.
template <class T>
struct Schema;

// Records that contain Identifier list it first, directly or through Entity or EntityTrait, so
// "id" leads their JSON.
template <>
struct Schema<Identifier> {
    // Appears in messages about values that don't fit the record, as in "cannot decode array into
    // Identifier".
    static constexpr std::string_view kName = "Identifier";
    static constexpr auto kFields = std::tuple{Field<&Identifier::Id>{"id", Rule::Always}};
};

// Contained by several records at different places; the position of the Embed item, not the order
// of the base classes, decides where these keys come out.
template <>
struct Schema<Timestamps> {
    static constexpr std::string_view kName = "Timestamps";
    static constexpr auto kFields = std::tuple{
        Field<&Timestamps::CreatedAt>{"createdAt", Rule::Always},
        Field<&Timestamps::UpdatedAt>{"updatedAt", Rule::OmitEmpty},
    };
};

// Expands to "id" and then "entityId", the common start of File, Accessible, Likable, Comment and
// Property.
template <>
struct Schema<EntityTrait> {
    static constexpr std::string_view kName = "EntityTrait";
    static constexpr auto kFields = std::tuple{
        Embed<Identifier>{},
        Field<&EntityTrait::EntityId>{"entityId", Rule::OmitEmpty},
    };
};

// Expands to sixteen keys, three of them from the two contained records. A key added here reaches
// each record that embeds Entity and must not repeat one of theirs: ReleaseV2 has its own
// "entityId", and a second one would be written twice in ordered JSON, while reading would fill
// only the first.
template <>
struct Schema<Entity> {
    static constexpr std::string_view kName = "Entity";
    static constexpr auto kFields = std::tuple{
        Embed<Identifier>{},
        Embed<Timestamps>{},
        Field<&Entity::EntityType>{"entityType", Rule::OmitEmpty},
        Field<&Entity::Public>{"public", Rule::OmitEmpty},
        Field<&Entity::Views>{"views", Rule::OmitEmpty},
        Field<&Entity::Owner>{"owner", Rule::OmitEmpty},
        Field<&Entity::Accessibles>{"accessibles", Rule::OmitEmpty},
        Field<&Entity::Files>{"files", Rule::OmitEmpty},
        Field<&Entity::Links>{"links", Rule::OmitEmpty},
        Field<&Entity::Properties>{"properties", Rule::OmitEmpty},
        Field<&Entity::Likables>{"likables", Rule::OmitEmpty},
        Field<&Entity::Comments>{"comments", Rule::OmitEmpty},
        Field<&Entity::Liked>{"liked", Rule::OmitEmpty},
        Field<&Entity::Likes>{"likes", Rule::OmitEmpty},
        Field<&Entity::Dislikes>{"dislikes", Rule::OmitEmpty},
    };
};

// "external" is written even when false, whereas an empty name or description is left out.
template <>
struct Schema<AppV2> {
    static constexpr std::string_view kName = "AppV2";
    static constexpr auto kFields = std::tuple{
        Embed<Entity>{},
        Field<&AppV2::Name>{"name", Rule::OmitEmpty},
        Field<&AppV2::Description>{"description", Rule::OmitEmpty},
        Field<&AppV2::External>{"external", Rule::Always},
        Field<&AppV2::SDK>{"sdk", Rule::OmitEmpty},
        Field<&AppV2::Releases>{"releases", Rule::OmitEmpty},
    };
};

// "archive" is written even when false. An app may hold releases that hold an app again, which is
// one of the ways records nest and why the reader limits depth.
template <>
struct Schema<ReleaseV2> {
    static constexpr std::string_view kName = "ReleaseV2";
    static constexpr auto kFields = std::tuple{
        Embed<Entity>{},
        Field<&ReleaseV2::EntityId>{"entityId", Rule::OmitEmpty},
        Field<&ReleaseV2::Version>{"version", Rule::OmitEmpty},
        Field<&ReleaseV2::CodeVersion>{"codeVersion", Rule::OmitEmpty},
        Field<&ReleaseV2::ContentVersion>{"contentVersion", Rule::OmitEmpty},
        Field<&ReleaseV2::Name>{"name", Rule::OmitEmpty},
        Field<&ReleaseV2::Description>{"description", Rule::OmitEmpty},
        Field<&ReleaseV2::Archive>{"archive", Rule::Always},
        Field<&ReleaseV2::App>{"app", Rule::OmitEmpty},
    };
};

// Unlike in AppV2, an empty name or description is still written, as "".
template <>
struct Schema<LauncherV2> {
    static constexpr std::string_view kName = "LauncherV2";
    static constexpr auto kFields = std::tuple{
        Embed<Entity>{},
        Field<&LauncherV2::Name>{"name", Rule::Always},
        Field<&LauncherV2::Description>{"description", Rule::Always},
        Field<&LauncherV2::Releases>{"releases", Rule::OmitEmpty},
        Field<&LauncherV2::Apps>{"apps", Rule::OmitEmpty},
    };
};

// Adds a single key to those of Entity; a name or description sent for an SDK is an unknown key
// and is skipped.
template <>
struct Schema<SDK> {
    static constexpr std::string_view kName = "SDK";
    static constexpr auto kFields = std::tuple{
        Embed<Entity>{},
        Field<&SDK::Releases>{"releases", Rule::OmitEmpty},
    };
};

// Keys need not follow member names: Deployment is "deploymentType" and Index is "variation".
// Renaming a member therefore leaves the JSON alone, while changing a key string changes what is
// read and written.
template <>
struct Schema<File> {
    static constexpr std::string_view kName = "File";
    static constexpr auto kFields = std::tuple{
        Embed<EntityTrait>{},
        Embed<Timestamps>{},
        Field<&File::Type>{"type", Rule::Always},
        Field<&File::Url>{"url", Rule::Always},
        Field<&File::Mime>{"mime", Rule::OmitEmpty},
        Field<&File::Size>{"size", Rule::OmitEmpty},
        Field<&File::Version>{"version", Rule::OmitEmpty},
        Field<&File::Deployment>{"deploymentType", Rule::OmitEmpty},
        Field<&File::Platform>{"platform", Rule::OmitEmpty},
        Field<&File::UploadedBy>{"uploadedBy", Rule::OmitEmpty},
        Field<&File::Width>{"width", Rule::OmitEmpty},
        Field<&File::Height>{"height", Rule::OmitEmpty},
        Field<&File::Index>{"variation", Rule::OmitEmpty},
        Field<&File::OriginalPath>{"originalPath", Rule::OmitEmpty},
        Field<&File::Hash>{"hash", Rule::OmitEmpty},
    };
};

// PasswordHash is left out on purpose: it is never read, written or printed.
template <>
struct Schema<User> {
    // The longest list here. Its fields count together with those of Entity against kMaxFields in
    // the JSON reader, which aborts when a record exceeds it.
    static constexpr std::string_view kName = "User";
    static constexpr auto kFields = std::tuple{
        Embed<Entity>{},
        Field<&User::Email>{"email", Rule::OmitEmpty},
        Field<&User::ApiKey>{"apiKey", Rule::OmitEmpty},
        Field<&User::Name>{"name", Rule::Always},
        Field<&User::Description>{"description", Rule::OmitEmpty},
        Field<&User::Ip>{"ip", Rule::OmitEmpty},
        Field<&User::GeoLocation>{"geoLocation", Rule::OmitEmpty},
        Field<&User::IsActive>{"isActive", Rule::OmitEmpty},
        Field<&User::IsAdmin>{"isAdmin", Rule::OmitEmpty},
        Field<&User::IsMuted>{"isMuted", Rule::OmitEmpty},
        Field<&User::IsBanned>{"isBanned", Rule::OmitEmpty},
        Field<&User::IsInternal>{"isInternal", Rule::OmitEmpty},
        Field<&User::LastSeenAt>{"lastSeenAt", Rule::OmitEmpty},
        Field<&User::ActivatedAt>{"activatedAt", Rule::OmitEmpty},
        Field<&User::AllowEmails>{"allowEmails", Rule::OmitEmpty},
        Field<&User::Experience>{"experience", Rule::OmitEmpty},
        Field<&User::Level>{"level", Rule::OmitEmpty},
        Field<&User::Rank>{"rank", Rule::OmitEmpty},
        Field<&User::EthAddress>{"ethAddress", Rule::OmitEmpty},
        Field<&User::Address>{"address", Rule::OmitEmpty},
        Field<&User::DefaultPersonaId>{"defaultPersonaId", Rule::OmitEmpty},
        Field<&User::DefaultPersona>{"defaultPersona", Rule::OmitEmpty},
        Field<&User::Presence>{"presence", Rule::OmitEmpty},
        Field<&User::IsEmailConfirmed>{"isEmailConfirmed", Rule::OmitEmpty},
        Field<&User::IsAddressConfirmed>{"isAddressConfirmed", Rule::OmitEmpty},
    };
};

// "name" follows the keys of Entity and is left out when empty, while User always writes its own.
template <>
struct Schema<Persona> {
    static constexpr std::string_view kName = "Persona";
    static constexpr auto kFields = std::tuple{
        Embed<Entity>{},
        Field<&Persona::Name>{"name", Rule::OmitEmpty},
    };
};

// Contains no other record, so there is no "id", and its "updatedAt" is a field of its own. Every
// key is OmitEmpty, so a Presence with nothing set is written as {}. WorldId travels under the key
// "spaceId".
template <>
struct Schema<Presence> {
    static constexpr std::string_view kName = "Presence";
    static constexpr auto kFields = std::tuple{
        Field<&Presence::UpdatedAt>{"updatedAt", Rule::OmitEmpty},
        Field<&Presence::Status>{"status", Rule::OmitEmpty},
        Field<&Presence::WorldId>{"spaceId", Rule::OmitEmpty},
        Field<&Presence::ServerId>{"serverId", Rule::OmitEmpty},
    };
};

// The flags are written even when false, so a denied permission is explicit in the JSON instead of
// a missing key. The timestamps close the record.
template <>
struct Schema<Accessible> {
    static constexpr std::string_view kName = "Accessible";
    static constexpr auto kFields = std::tuple{
        Embed<EntityTrait>{},
        Field<&Accessible::UserId>{"userId", Rule::Always},
        Field<&Accessible::Username>{"username", Rule::OmitEmpty},
        Field<&Accessible::IsOwner>{"isOwner", Rule::Always},
        Field<&Accessible::CanView>{"canView", Rule::Always},
        Field<&Accessible::CanEdit>{"canEdit", Rule::Always},
        Field<&Accessible::CanDelete>{"canDelete", Rule::Always},
        Embed<Timestamps>{},
    };
};

// The value is written even at 0. Being an int8, it is read only from -128 to 127; anything beyond
// fails the decoding.
template <>
struct Schema<Likable> {
    static constexpr std::string_view kName = "Likable";
    static constexpr auto kFields = std::tuple{
        Embed<EntityTrait>{},
        Field<&Likable::UserId>{"userId", Rule::Always},
        Field<&Likable::Value>{"value", Rule::Always},
        Embed<Timestamps>{},
    };
};

// No Timestamps item here, so "createdAt" or "updatedAt" in a comment is skipped as an unknown key
// and never written.
template <>
struct Schema<Comment> {
    static constexpr std::string_view kName = "Comment";
    static constexpr auto kFields = std::tuple{
        Embed<EntityTrait>{},
        Field<&Comment::UserId>{"userId", Rule::Always},
        Field<&Comment::Text>{"text", Rule::Always},
    };
};

// All three keys are always present: a link without a name and with an empty address ends in
// "url":"","name":null.
template <>
struct Schema<Link> {
    static constexpr std::string_view kName = "Link";
    static constexpr auto kFields = std::tuple{
        Embed<Identifier>{},
        Field<&Link::Url>{"url", Rule::Always},
        Field<&Link::Name>{"name", Rule::Always},
    };
};

// Type, name and value are written even when empty, so a property set to "" can be told from one
// without a value key.
template <>
struct Schema<Property> {
    static constexpr std::string_view kName = "Property";
    static constexpr auto kFields = std::tuple{
        Embed<EntityTrait>{},
        Field<&Property::Type>{"type", Rule::Always},
        Field<&Property::Name>{"name", Rule::Always},
        Field<&Property::Value>{"value", Rule::Always},
    };
};

// Every field is Always, so the written block has the same seven keys whatever the state; false, 0
// and "" are spelled out.
template <>
struct Schema<Status> {
    static constexpr std::string_view kName = "Status";
    static constexpr auto kFields = std::tuple{
        Field<&Status::Downloading>{"downloading", Rule::Always},
        Field<&Status::Progress>{"progress", Rule::Always},
        Field<&Status::UpdateAvailable>{"updateAvailable", Rule::Always},
        Field<&Status::ShowButtons>{"showButtons", Rule::Always},
        Field<&Status::NextVersion>{"nextVersion", Rule::Always},
        Field<&Status::Message>{"message", Rule::Always},
        Field<&Status::ShowLoader>{"showLoader", Rule::Always},
    };
};

// Gives each batch its alias as the name in error messages. An element type without a
// specialization below still works and is reported as plain "Batch".
template <class T>
inline constexpr std::string_view kBatchName = "Batch";
// Specializations have to come before the first use of the name for that element type, so they
// stand ahead of the batch schema.
template <>
inline constexpr std::string_view kBatchName<Accessible> = "AccessibleBatch";
template <>
inline constexpr std::string_view kBatchName<AppV2> = "AppV2Batch";
template <>
inline constexpr std::string_view kBatchName<Comment> = "CommentBatch";
template <>
inline constexpr std::string_view kBatchName<File> = "FileBatch";
template <>
inline constexpr std::string_view kBatchName<Likable> = "LikableBatch";
template <>
inline constexpr std::string_view kBatchName<Link> = "LinkBatch";
template <>
inline constexpr std::string_view kBatchName<Property> = "PropertyBatch";
template <>
inline constexpr std::string_view kBatchName<ReleaseV2> = "ReleaseV2Batch";

// One definition serves all batches. Without elements the "entities" key is left out instead of
// written as []. A Box holding such a batch is still written as an object, because for a Box only
// presence counts.
template <class T>
struct Schema<Batch<T>> {
    static constexpr std::string_view kName = kBatchName<T>;
    static constexpr auto kFields = std::tuple{
        Field<&Batch<T>::Entities>{"entities", Rule::OmitEmpty},
        Field<&Batch<T>::Offset>{"offset", Rule::OmitEmpty},
        Field<&Batch<T>::Limit>{"limit", Rule::OmitEmpty},
        Field<&Batch<T>::Total>{"total", Rule::OmitEmpty},
    };
};

// Wider than kIsVector: an optional list counts too, so AppV2List is treated as a list payload.
template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsList<std::optional<std::vector<T>>> = true;

// A record payload is always written; a list payload only when it has elements.
template <class T>
struct Schema<Wrapper<T>> {
    static constexpr std::string_view kName = "Wrapper";
    // An AppV2ListWrapper with no elements is written without "data", so a present but empty list
    // comes back as an absent one when that JSON is read. A single record such as AppV2 keeps its
    // "data" key in every case.
    static constexpr auto kFields = std::tuple{
        Field<&Wrapper<T>::Payload>{"data", kIsList<T> ? Rule::OmitEmpty : Rule::Always},
        Field<&Wrapper<T>::Message>{"message", Rule::OmitEmpty},
        Field<&Wrapper<T>::Status>{"status", Rule::OmitEmpty},
    };
};

// Holds for types whose Schema is defined and has kFields; the JSON code asserts it after ruling
// out scalars and holders.
template <class T>
concept Record = requires { Schema<T>::kFields; };

// Calls f(item) for each item of T's field list: Field<M> or Embed<B>.
template <class T, class F>
constexpr void forEachItem(F&& f) {
    // The comma fold calls f strictly from left to right, which is what gives the JSON its field
    // order. Results of f are ignored, so a walk can't stop early, and an Embed item is passed on
    // unexpanded: the callback must recurse into its Type itself.
    std::apply([&](const auto&... item) { (f(item), ...); }, Schema<T>::kFields);
}

}  // namespace launcher::model::schema
