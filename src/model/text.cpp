// The text forms of the records, made for log lines.
#include <type_traits>

#include <fmt/format.h>

#include "model/model.h"
#include "model/schema.h"

namespace launcher::model {

namespace {

// Builds the log text of every record by appending to one string. The String() methods choose
// which fields to show and in what order; most records start from the text of their base parts and
// then add fields through the helpers below, which all turn a single value into words with text().
// List batches take another path: apart from releases, their elements are not asked for String()
// but are walked field by field through the schema. Nothing here changes a record, and no state is
// kept between calls.
constexpr std::string_view kNil = "<nil>";

using schema::kIsBox;
using schema::kIsOptional;
using schema::kIsVector;

// The plain text of one value: texts as they are, numbers in decimal, UUIDs canonical, times
// in the log form, records in their text form, absent values as "<nil>".
template <class V>
std::string text(const V& v) {
    // Unwraps by recursion, so an optional holding 5 gives "5" and an empty one "<nil>".
    if constexpr (kIsOptional<V> || kIsBox<V>) {
        return v ? text(*v) : std::string(kNil);
    } else if constexpr (std::is_same_v<V, std::string>) {
        return v;
    } else if constexpr (std::is_same_v<V, bool>) {
        // bool and int8_t are arithmetic types too, so their branches have to stand before the
        // general arithmetic one to be reached.
        return v ? "true" : "false";
    } else if constexpr (std::is_same_v<V, std::int8_t>) {
        return fmt::format("{}", static_cast<int>(v));
    } else if constexpr (std::is_arithmetic_v<V>) {
        return fmt::format("{}", v);
    } else {
        // Uuid, Time and every record.
        return v.String();
    }
}

// "name: value, " and its quoted sister "\"name\": \"value\", ".
template <class V>
void plain(std::string& out, std::string_view name, const V& v) {
    out += name;
    out += ": ";
    out += text(v);
    out += ", ";
}

// The quotes go around every kind of value: the number 5 under "views" becomes "views": "5", and
// an absent optional becomes "<nil>" inside quotes.
template <class V>
void quoted(std::string& out, std::string_view name, const V& v) {
    out += '"';
    out += name;
    out += "\": \"";
    out += text(v);
    out += "\", ";
}

// For an optional or a box the test is for presence, not for the value inside: an optional holding
// an empty string still prints its name, and only an absent one is left out.
template <class V>
void plainIfPresent(std::string& out, std::string_view name, const V& v) {
    if (v) plain(out, name, v);
}

template <class V>
void quotedIfPresent(std::string& out, std::string_view name, const V& v) {
    if (v) quoted(out, name, v);
}

// "\"name\":\n\t{text\n}, " for a nested part that is present.
template <class V>
void nested(std::string& out, std::string_view name, const V& v) {
    if (!v) return;
    out += '"';
    out += name;
    out += "\":\n\t{";
    out += v->String();
    out += "\n}, ";
}

// The generic field dump of a list element: its fields in order, separated by spaces and
// enclosed in braces; contained records as nested braced groups, except the identifier, which
// prints in its text form.
template <class T>
void dump(std::string& out, const T& record);

// Works in mutual recursion with dump(): vectors print as "[a b]" (an empty one as "[]"), records
// go back to dump(), and all else, optionals included, ends in text().
template <class V>
void dumpValue(std::string& out, const V& v) {
    if constexpr (kIsVector<V>) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            dumpValue(out, v[i]);
        }
        out += ']';
    } else if constexpr (schema::Record<V>) {
        dump(out, v);
    } else {
        out += text(v);
    }
}

// Writes values without their field names, in the order the schema gives. A field added to the
// schema therefore shows up in list output with no change here, unlike in the String() methods,
// where each field is named by hand.
template <class T>
void dump(std::string& out, const T& record) {
    out += '{';
    bool first = true;
    schema::forEachItem<T>([&](const auto& item) {
        if (!first) out += ' ';
        first = false;
        using Item = std::decay_t<decltype(item)>;
        // An item with a nested Type stands for a contained base record, reached by a cast; any
        // other item carries a pointer to the member to read.
        if constexpr (requires { typename Item::Type; }) {
            using Part = typename Item::Type;
            if constexpr (std::is_same_v<Part, Identifier>) {
                out += static_cast<const Part&>(record).String();
            } else {
                dump(out, static_cast<const Part&>(record));
            }
        } else {
            dumpValue(out, record.*(Item::kMember));
        }
    });
    out += '}';
}

// An empty batch with offset 0, limit 10 and total 0 reads "offset: 0, limit: 10, total: 0,
// entities: [ ], ".
template <class T>
std::string listStyle(const Batch<T>& batch) {
    std::string out;
    plain(out, "offset", batch.Offset);
    plain(out, "limit", batch.Limit);
    plain(out, "total", batch.Total);
    out += "entities: [ ";
    for (const auto& element : batch.Entities) {
        out += "\n\t\t";
        // Releases keep their own labelled text; other kinds get the unlabelled dump.
        if constexpr (std::is_same_v<T, ReleaseV2>) {
            out += element.String();
        } else {
            dump(out, element);
        }
        out += ", ";
    }
    out += "], ";
    return out;
}

// Unlike listStyle(), gives the list no name and adds no separator after the closing bracket. An
// empty batch ends in "[", a line break and "]".
std::string fileStyle(const FileBatch& batch) {
    // The counters are quoted names with bare numbers.
    std::string out = fmt::format("\"offset\": {}, ", batch.Offset);
    out += fmt::format("\"limit\": {}, ", batch.Limit);
    out += fmt::format("\"total\": {}, ", batch.Total);
    out += '[';
    for (const auto& file : batch.Entities) {
        out += "\n{";
        out += file.String();
        out += "},";
    }
    out += "\n]";
    return out;
}

}  // namespace

std::string Identifier::String() const { return "id: " + Id.String(); }

std::string Timestamps::String() const {
    std::string out;
    plain(out, "createdAt", CreatedAt);
    plain(out, "updatedAt", UpdatedAt);
    return out;
}

std::string EntityTrait::String() const {
    std::string out = Identifier::String();
    quotedIfPresent(out, "entityId", EntityId);
    return out;
}

std::string Entity::String() const {
    // The base name must stay in the call: a bare String() here would mean Entity::String() itself
    // and recurse without end.
    std::string out = Identifier::String();
    out += Timestamps::String();
    quoted(out, "entityType", EntityType);
    quoted(out, "public", Public);
    quoted(out, "views", Views);
    // Absent parts are dropped rather than shown as "<nil>". A present part prints its whole text,
    // its own nested parts included, so the line grows with the depth of what is loaded.
    nested(out, "owner", Owner);
    nested(out, "accessibles", Accessibles);
    nested(out, "files", Files);
    nested(out, "links", Links);
    nested(out, "properties", Properties);
    nested(out, "likables", Likables);
    nested(out, "comments", Comments);
    return out;
}

std::string AppV2::String() const {
    std::string out = Entity::String();
    plain(out, "name", Name);
    plainIfPresent(out, "description", Description);
    plain(out, "external", External);
    plainIfPresent(out, "sdk", SDK);
    // Spelled out because nested() would quote the name and put braces around the list.
    if (Releases) {
        out += "releases:\n\t";
        out += Releases->String();
        out += ", ";
    }
    return out;
}

std::string ReleaseV2::String() const {
    std::string out = Entity::String();
    // quoted() writes its field in any case, so an absent optional would show as "<nil>" here,
    // while name and description below vanish when absent.
    quoted(out, "entityId", EntityId);
    quoted(out, "version", Version);
    quoted(out, "codeVersion", CodeVersion);
    quoted(out, "contentVersion", ContentVersion);
    quotedIfPresent(out, "name", Name);
    quotedIfPresent(out, "description", Description);
    quoted(out, "archive", Archive);
    // Differs from nested() only in layout: the brace comes before the line break. A release
    // prints its app and an app prints its releases, so this nesting ends only where one of them
    // is absent or the list is empty.
    if (App) {
        out += "\"app\": {\n\t";
        out += App->String();
        out += "\n}, ";
    }
    return out;
}

std::string LauncherV2::String() const {
    std::string out = Entity::String();
    quoted(out, "name", Name);
    quoted(out, "description", Description);
    nested(out, "releases", Releases);
    nested(out, "apps", Apps);
    return out;
}

std::string SDK::String() const {
    std::string out = Entity::String();
    if (Releases) {
        out += "releases:\n\t";
        out += Releases->String();
        out += ", ";
    }
    return out;
}

std::string File::String() const {
    std::string out = EntityTrait::String();
    out += Timestamps::String();
    plain(out, "type", Type);
    plain(out, "url", Url);
    plainIfPresent(out, "mime", Mime);
    plainIfPresent(out, "size", Size);
    plain(out, "version", Version);
    plain(out, "deployment", Deployment);
    plain(out, "platform", Platform);
    plainIfPresent(out, "uploadedBy", UploadedBy);
    plainIfPresent(out, "width", Width);
    plainIfPresent(out, "height", Height);
    plain(out, "index", Index);
    // The label is "path", though the member is OriginalPath.
    plainIfPresent(out, "path", OriginalPath);
    plainIfPresent(out, "hash", Hash);
    return out;
}

template <class T>
std::string Batch<T>::String() const {
    // The choice is made at compile time, so fileStyle(), which accepts only a FileBatch, is never
    // compiled against another element type.
    if constexpr (std::is_same_v<T, File>) {
        return fileStyle(*this);
    } else {
        return listStyle(*this);
    }
}

// The template's body is visible only in this file, so these lines provide it to the rest of the
// program. A new element type whose batch text is used elsewhere needs its own line here, or
// linking fails.
template std::string Batch<Accessible>::String() const;
template std::string Batch<AppV2>::String() const;
template std::string Batch<Comment>::String() const;
template std::string Batch<File>::String() const;
template std::string Batch<Likable>::String() const;
template std::string Batch<Link>::String() const;
template std::string Batch<Property>::String() const;
template std::string Batch<ReleaseV2>::String() const;

// Neither the API key nor the password hash is printed, nor the address details below.
std::string User::String() const {
    std::string out = Entity::String();
    plainIfPresent(out, "email", Email);
    // Name is optional but printed regardless: a user without one shows "name: <nil>", whereas a
    // missing email leaves no trace.
    plain(out, "name", Name);
    plainIfPresent(out, "description", Description);
    plain(out, "isActive", IsActive);
    plain(out, "isAdmin", IsAdmin);
    plain(out, "isMuted", IsMuted);
    plain(out, "isBanned", IsBanned);
    plain(out, "isInternal", IsInternal);
    plainIfPresent(out, "lastSeenAt", LastSeenAt);
    plainIfPresent(out, "activatedAt", ActivatedAt);
    plain(out, "allowEmails", AllowEmails);
    plain(out, "experience", Experience);
    plain(out, "level", Level);
    plain(out, "rank", Rank);
    plainIfPresent(out, "ethAddress", EthAddress);
    plainIfPresent(out, "address", Address);
    // Prints the persona's full text when it is loaded; DefaultPersonaId is not printed in its
    // place when it is not.
    plainIfPresent(out, "defaultPersona", DefaultPersona);
    plainIfPresent(out, "presence", Presence);
    return out;
}

// Picks its fields by hand instead of starting from Entity::String(), so timestamps and nested
// parts other than the owner stay out.
std::string Persona::String() const {
    std::string out;
    plain(out, "id", Id);
    plain(out, "entityType", EntityType);
    plain(out, "public", Public);
    plain(out, "views", Views);
    plainIfPresent(out, "owner", Owner);
    plain(out, "name", Name);
    return out;
}

// All four fields are optional and always shown; an empty Presence reads "updatedAt: <nil>,
// status: <nil>, worldId: <nil>, serverId: <nil>, ".
std::string Presence::String() const {
    std::string out;
    plain(out, "updatedAt", UpdatedAt);
    plain(out, "status", Status);
    plain(out, "worldId", WorldId);
    plain(out, "serverId", ServerId);
    return out;
}

// Serves a single record; a batch of these goes through dump() and does not use this text.
std::string Accessible::String() const {
    std::string out = EntityTrait::String();
    plain(out, "userId", UserId);
    // Username has no absent state to test, so the empty string counts as missing.
    if (!Username.empty()) plain(out, "username", Username);
    plain(out, "isOwner", IsOwner);
    plain(out, "canView", CanView);
    plain(out, "canEdit", CanEdit);
    plain(out, "canDelete", CanDelete);
    out += Timestamps::String();
    return out;
}

std::string Likable::String() const {
    std::string out = EntityTrait::String();
    plain(out, "userId", UserId);
    plain(out, "value", Value);
    out += Timestamps::String();
    return out;
}

std::string Comment::String() const {
    std::string out = EntityTrait::String();
    plain(out, "userId", UserId);
    plain(out, "text", Text);
    return out;
}

// Starts from Identifier rather than EntityTrait, so no entityId is printed.
std::string Link::String() const {
    std::string out = Identifier::String();
    plain(out, "url", Url);
    plain(out, "name", Name);
    return out;
}

std::string Property::String() const {
    std::string out = EntityTrait::String();
    plain(out, "type", Type);
    plain(out, "name", Name);
    plain(out, "value", Value);
    return out;
}

}  // namespace launcher::model
