/*
 * Turns JSON text or a parsed document into catalogue records and back, walking the field lists of
 * the schema at compile time. Reading runs from Decode through FromJson into decodeValue, which
 * picks a branch by the field's type and alternates with decodeRecord for nested records. A single
 * Path travels along that recursion, pushed before each step down and popped after it, so an error
 * can name its position. Writing mirrors this with encodeValue and encodeFields, once for sorted
 * and once for ordered documents. The first failure ends a decoding and the half-filled value is
 * dropped.
 */
#include "model/json.h"

#include <bitset>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "model/model.h"
#include "model/schema.h"

namespace launcher::model {

namespace {

using nlohmann::json;
using schema::Record;
using schema::Rule;

// Records nest through optional records (an owner's owner, a release's app's releases), so a
// hostile document could nest them without end; decoding stops at this depth instead of
// running out of stack. Real catalogue records need about a dozen levels.
constexpr size_t kMaxDepth = 200;

using schema::kIsBox;
using schema::kIsOptional;
using schema::kIsVector;

// Where the decoder is, for messages: keys and list positions from the document's root.
class Path {
public:
    // Keeps only a view of the key, so the document that owns the key must outlive the path entry.
    void Push(std::string_view key) { m_parts.push_back({key, 0}); }
    // Stores the position plus one, because zero marks a key: element 0 is kept as 1 and Text()
    // subtracts the one again.
    void Push(size_t index) { m_parts.push_back({{}, index + 1}); }
    void Pop() { m_parts.pop_back(); }
    size_t Depth() const { return m_parts.size(); }
    bool Empty() const { return m_parts.empty(); }

    // Joins keys with dots and puts list positions in brackets without a dot. The parts
    // "entities", 2, "id" give "entities[2].id"; a list at the root gives "[0].id".
    std::string Text() const {
        std::string out;
        for (const auto& part : m_parts) {
            if (part.index > 0) {
                out += fmt::format("[{}]", part.index - 1);
            } else {
                if (!out.empty()) out += '.';
                out += part.key;
            }
        }
        return out;
    }

private:
    struct Part {
        std::string_view key;
        size_t index;  // position + 1 for a list element, 0 for a key
    };
    std::vector<Part> m_parts;
};

// The name of a field's type for error messages. Optional and Box holders are looked through, so
// an optional list of AppV2 reads "list of AppV2"; records supply their schema's kName.
template <class V>
std::string typeName() {
    if constexpr (std::is_same_v<V, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<V, std::int8_t>) {
        return "int8";
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
        return "int32";
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        return "int64";
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return "uint64";
    } else if constexpr (std::is_same_v<V, double>) {
        return "float64";
    } else if constexpr (std::is_same_v<V, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<V, Uuid>) {
        return "UUID";
    } else if constexpr (std::is_same_v<V, Time>) {
        return "time";
    } else if constexpr (kIsOptional<V> || kIsBox<V>) {
        return typeName<typename V::value_type>();
    } else if constexpr (kIsVector<V>) {
        return "list of " + typeName<typename V::value_type>();
    } else {
        return std::string(schema::Schema<V>::kName);
    }
}

// Numbers are quoted with their value, since a number may fail for its size alone; strings, arrays
// and objects are named by kind only, which keeps their content out of the message.
std::string describe(const json& j) {
    switch (j.type()) {
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "number " + j.dump();
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "value";
    }
}

// Reports a value of the wrong kind or range, for example "cannot decode number 300 into field
// value of type int8". At the root there is no field to name, so the shorter form is used.
template <class V>
Error kindError(const json& j, const Path& path) {
    if (path.Empty()) {
        return Error(fmt::format("cannot decode {} into {}", describe(j), typeName<V>()), ErrorCode::InvalidArgument);
    }
    return Error(fmt::format("cannot decode {} into field {} of type {}", describe(j), path.Text(), typeName<V>()),
                 ErrorCode::InvalidArgument);
}

// For text of the right JSON kind whose content does not parse, such as a malformed UUID: the
// parser's own error is kept as the cause behind the field's position.
Error textError(const Path& path, Error cause) {
    const std::string prefix = path.Empty() ? "cannot decode: " : fmt::format("cannot decode field {}: ", path.Text());
    return Error::Wrap(prefix, std::move(cause));
}

// Declared ahead because decodeValue and decodeRecord call each other for nested records.
template <class V>
launcher::Result<void> decodeValue(const json& j, V& out, Path& path);

template <class T>
launcher::Result<void> decodeRecord(const json& j, T& out, Path& path);

// Stores the number only if it fits I, otherwise fails and leaves out unchanged. For int8, 127 and
// -128 pass while 128 and -129 fail.
template <class I>
launcher::Result<void> decodeInteger(const json& j, I& out, Path& path) {
    // Unsigned has to be tried first: nlohmann also hands out the signed pointer for unsigned
    // numbers, and a value above the int64 maximum would then be read as negative.
    if (const auto* u = j.get_ptr<const json::number_unsigned_t*>()) {
        // The limit is cast to uint64 so that both sides compare as unsigned; for a uint64 field
        // the test can't fail.
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return Fail(kindError<I>(j, path));
        out = static_cast<I>(*u);
        return {};
    }
    // The parser yields this kind for negative numbers, but a document built in code may hold
    // positive ones here too, so signed fields check both ends.
    if (const auto* i = j.get_ptr<const json::number_integer_t*>()) {
        if constexpr (std::is_unsigned_v<I>) {
            if (*i < 0) return Fail(kindError<I>(j, path));
        } else {
            if (*i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) {
                return Fail(kindError<I>(j, path));
            }
        }
        out = static_cast<I>(*i);
        return {};
    }
    // Fractions, exponents and numbers beyond 64 bits arrive as floating point; an integer field
    // takes none of them.
    return Fail(kindError<I>(j, path));
}

// Decodes one value into out, choosing the branch at compile time from V. The order of the
// branches matters: bool is an integral type as well, so it must be caught before the integer
// branch.
template <class V>
launcher::Result<void> decodeValue(const json& j, V& out, Path& path) {
    // Handled before any kind check, so null is accepted for every type. Within a list it still
    // counts as an element: [null] gives one default-constructed element.
    if (j.is_null()) {
        if constexpr (kIsOptional<V> || kIsBox<V>) out.reset();
        return {};
    }
    if constexpr (kIsOptional<V>) {
        // Decoded into a fresh value and moved over only on success, so a repeated key replaces
        // the earlier value entirely, unlike a Box, which is filled in place.
        typename V::value_type value{};
        if (auto s = decodeValue(j, value, path); !s) return s;
        out = std::move(value);
        return {};
    } else if constexpr (kIsBox<V>) {
        // A record already present takes the new keys in, as a second key that differs only
        // in letter case would expect.
        if (!out) out.emplace();
        return decodeValue(j, *out, path);
    } else if constexpr (std::is_same_v<V, bool>) {
        const auto* b = j.get_ptr<const json::boolean_t*>();
        if (!b) return Fail(kindError<V>(j, path));
        out = *b;
        return {};
    } else if constexpr (std::is_integral_v<V>) {
        return decodeInteger(j, out, path);
    } else if constexpr (std::is_same_v<V, double>) {
        // Whole numbers are accepted too and converted, so both 1 and 1.0 fill a double.
        if (!j.is_number()) return Fail(kindError<V>(j, path));
        out = j.get<double>();
        return {};
    } else if constexpr (std::is_same_v<V, std::string>) {
        const auto* s = j.get_ptr<const json::string_t*>();
        if (!s) return Fail(kindError<V>(j, path));
        out = *s;
        return {};
    } else if constexpr (std::is_same_v<V, Uuid>) {
        const auto* s = j.get_ptr<const json::string_t*>();
        if (!s) return Fail(kindError<V>(j, path));
        auto id = Uuid::Parse(*s);
        if (!id) return Fail(textError(path, std::move(id.error())));
        out = *id;
        return {};
    } else if constexpr (std::is_same_v<V, Time>) {
        const auto* s = j.get_ptr<const json::string_t*>();
        if (!s) return Fail(kindError<V>(j, path));
        auto t = Time::Parse(*s);
        if (!t) return Fail(textError(path, std::move(t.error())));
        out = *t;
        return {};
    } else if constexpr (kIsVector<V>) {
        const auto* array = j.get_ptr<const json::array_t*>();
        if (!array) return Fail(kindError<V>(j, path));
        // Lists and records are the levels that push onto the path, so both check the depth. The
        // root is at depth 0, and a list or record at depth 200 is refused.
        if (path.Depth() >= kMaxDepth) {
            return Fail(fmt::format("cannot decode field {}: nested deeper than {} levels", path.Text(), kMaxDepth),
                        ErrorCode::InvalidArgument);
        }
        // A list is replaced, not appended to, when a second spelling of its key is applied.
        out.clear();
        out.reserve(array->size());
        for (size_t i = 0; i < array->size(); ++i) {
            path.Push(i);
            out.emplace_back();
            auto s = decodeValue((*array)[i], out.back(), path);
            // Popped before the result is looked at so that the path stays balanced; the error
            // text was already built while the position was on it.
            path.Pop();
            if (!s) return s;
        }
        return {};
    } else {
        static_assert(Record<V>, "no JSON mapping for this type");
        return decodeRecord(j, out, path);
    }
}

// The decoders of one record's fields, contained records expanded, in field order.
template <class T>
struct FieldTable {
    // One function pointer type serves fields of every type, because the member's type is hidden
    // inside the decodeMember instance it points to.
    struct Entry {
        std::string_view key;
        launcher::Result<void> (*decode)(T&, const json&, Path&);
    };
    std::vector<Entry> entries;

    // Returns the position of the first field with exactly this key, or -1. That position also
    // indexes the bitset in decodeRecord.
    int FindExact(std::string_view key) const {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].key.size() == key.size() && std::memcmp(entries[i].key.data(), key.data(), key.size()) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Like FindExact but with A to Z folded to a to z; other bytes, including those of non-ASCII
    // characters, must match as they are.
    int FindFolded(std::string_view key) const {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string_view k = entries[i].key;
            // Equal lengths are required before the comparison, which indexes both texts up to
            // k.size().
            if (k.size() != key.size()) continue;
            size_t n = 0;
            while (n < k.size() && lower(k[n]) == lower(key[n])) ++n;
            if (n == k.size()) return static_cast<int>(i);
        }
        return -1;
    }
};

// The member pointer is a template argument, so each field gets its own plain function. M may
// belong to a record that T contains: for AppV2 it can be &Identifier::Id.
template <class T, auto M>
launcher::Result<void> decodeMember(T& record, const json& j, Path& path) {
    return decodeValue(j, record.*M, path);
}

// Appends the fields of Part to the table of T. The recursion changes Part but keeps T, so fields
// of contained records are still decoded through the outermost record; AppV2 starts with id,
// createdAt and updatedAt.
template <class T, class Part>
void collectFields(std::vector<typename FieldTable<T>::Entry>& out) {
    schema::forEachItem<Part>([&](const auto& item) {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (requires { typename Item::Type; }) {
            collectFields<T, typename Item::Type>(out);
        } else {
            out.push_back({item.key, &decodeMember<T, Item::kMember>});
        }
    });
}

// The most fields that one record has (User: 42), with room to grow.
constexpr size_t kMaxFields = 64;

// Built at the first call for each T and shared from then on; initialization of a local static is
// thread-safe in C++.
template <class T>
const FieldTable<T>& fieldTable() {
    static const FieldTable<T> table = [] {
        FieldTable<T> t;
        collectFields<T, T>(t.entries);
        // Field positions index a bitset of kMaxFields bits in decodeRecord, so a longer table
        // would index outside it.
        if (t.entries.size() > kMaxFields) std::abort();  // a record grew past kMaxFields
        return t;
    }();
    return table;
}

// Fills the fields of out that the object has keys for and leaves the others as they were. On
// failure out may be partly filled.
template <class T>
launcher::Result<void> decodeRecord(const json& j, T& out, Path& path) {
    const auto* object = j.get_ptr<const json::object_t*>();
    if (!object) return Fail(kindError<T>(j, path));
    if (path.Depth() >= kMaxDepth) {
        return Fail(fmt::format("cannot decode field {}: nested deeper than {} levels", path.Text(), kMaxDepth),
                    ErrorCode::InvalidArgument);
    }
    const FieldTable<T>& table = fieldTable<T>();

    // Keys that match a field only when letter case is ignored are applied after the exact
    // ones, and only to fields that no exact key filled, so that "id" wins over "ID" whatever
    // the order of the keys.
    std::bitset<kMaxFields> exact;
    // Points into the document instead of copying from it, which holds while the document stays
    // unchanged during decoding.
    struct Folded {
        int index;
        const std::string* key;
        const json* value;
    };
    std::vector<Folded> folded;

    for (const auto& [key, value] : *object) {
        int index = table.FindExact(key);
        if (index >= 0) {
            // Set before decoding and whatever the value is, so even "id": null keeps a later "ID"
            // from being applied.
            exact[static_cast<size_t>(index)] = true;
            path.Push(key);
            auto s = table.entries[static_cast<size_t>(index)].decode(out, value, path);
            path.Pop();
            if (!s) return s;
            continue;
        }
        index = table.FindFolded(key);
        // Put off rather than decoded now: nlohmann's sorted object visits "createdAt" before
        // "createdat", so decoding at once would let the inexact key overwrite the exact one.
        if (index >= 0) folded.push_back({index, &key, &value});
    }
    // When two inexact spellings match one field, both are applied in sorted order: the later one
    // wins for plain values and adds its keys to a Box record.
    for (const auto& f : folded) {
        if (exact[static_cast<size_t>(f.index)]) continue;
        // The document's own spelling goes into the path, so a message shows the key as it was
        // written there.
        path.Push(*f.key);
        auto s = table.entries[static_cast<size_t>(f.index)].decode(out, *f.value, path);
        path.Pop();
        if (!s) return s;
    }
    return {};
}

// Decides what OmitEmpty leaves out. An optional that holds 0, false or "" is not empty, since
// only its presence counts; the same values outside an optional are.
template <class V>
bool isEmpty(const V& v) {
    if constexpr (std::is_same_v<V, std::string> || kIsVector<V>) {
        return v.empty();
    } else if constexpr (std::is_arithmetic_v<V>) {
        return v == V{};
    } else if constexpr (kIsOptional<V>) {
        // An absent list and a list without elements are both empty.
        if constexpr (kIsVector<typename V::value_type>) {
            return !v.has_value() || v->empty();
        } else {
            return !v.has_value();
        }
    } else if constexpr (kIsBox<V>) {
        return !v;
    } else {
        // A UUID, a time and a record that is not optional never count as empty.
        return false;
    }
}

template <class J, class V>
J encodeValue(const V& v);

// Keys are unique within a record, so an ordered document can take them at its end without
// looking for an earlier one.
template <class J>
void put(J& object, std::string_view key, J value) {
    auto& members = object.template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        using Base = typename J::object_t::Container;
        static_cast<Base&>(members).emplace_back(std::string(key), std::move(value));
    } else {
        members.emplace(std::string(key), std::move(value));
    }
}

// Writes the fields of T into object. A contained record is passed as a reference to its base
// together with the same object, which is what makes its keys flat.
template <class J, class T>
void encodeFields(const T& record, J& object) {
    schema::forEachItem<T>([&](const auto& item) {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (requires { typename Item::Type; }) {
            encodeFields<J, typename Item::Type>(static_cast<const typename Item::Type&>(record), object);
        } else {
            const auto& value = record.*(Item::kMember);
            // Leaves the lambda for this field only; the walk goes on with the next one.
            if (item.rule == Rule::OmitEmpty && isEmpty(value)) return;
            put(object, item.key, encodeValue<J>(value));
        }
    });
}

// Builds the JSON form of any supported value, with J choosing sorted or ordered keys throughout
// the tree.
template <class J, class V>
J encodeValue(const V& v) {
    if constexpr (kIsOptional<V> || kIsBox<V>) {
        // Reached for a field under Rule::Always or for an absent value at the root, since
        // OmitEmpty drops absent values earlier.
        if (!v) return J(nullptr);
        return encodeValue<J>(*v);
    } else if constexpr (std::is_same_v<V, Uuid>) {
        return J(v.String());
    } else if constexpr (std::is_same_v<V, Time>) {
        return J(v.Rfc3339());
    } else if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
        return J(v);
    } else if constexpr (kIsVector<V>) {
        J array = J::array();
        auto& elements = array.template get_ref<typename J::array_t&>();
        elements.reserve(v.size());
        for (const auto& element : v) elements.push_back(encodeValue<J>(element));
        return array;
    } else {
        static_assert(Record<V>, "no JSON mapping for this type");
        J object = J::object();
        encodeFields<J>(v, object);
        return object;
    }
}

// nlohmann's explanation without its exception prefix, cut short and limited to printable
// ASCII, since it quotes the input and the message ends up in logs and on the page.
std::string parseReason(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        // Cuts a prefix such as "[json.exception.parse_error.101] ", leaving "parse error at line
        // ...".
        const size_t close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    constexpr size_t kMaxLength = 200;
    std::string out;
    for (const char c : text) {
        // Checked before each character, and an escape adds four, so the text may reach 203
        // characters before the dots: 199 plus one escape.
        if (out.size() >= kMaxLength) {
            out += "...";
            break;
        }
        // Where char is signed, bytes from 0x80 up are negative; the cast makes the range test and
        // the two hex digits right.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", u);
        }
    }
    return out;
}

}  // namespace

// Starts from a value-initialized T, so keys missing from the document leave the defaults. A
// document that is just null yields that default value, or an absent list for AppV2List.
template <class T>
Result<T> FromJson(const nlohmann::json& json) {
    T value{};
    Path path;
    if (auto s = decodeValue(json, value, path); !s) return Fail(std::move(s.error()));
    return value;
}

// Turns nlohmann's exceptions into error results. The parse_error handler has to precede the one
// for its base class, which would otherwise take every parse error.
template <class T>
Result<T> Decode(std::string_view text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // A position past the last byte means the text stopped in the middle of a value.
        if (e.byte > text.size()) return Fail("unexpected end of JSON input", ErrorCode::InvalidArgument);
        return Fail("invalid JSON: " + parseReason(e.what()), ErrorCode::InvalidArgument);
    } catch (const nlohmann::json::exception& e) {
        return Fail("invalid JSON: " + parseReason(e.what()), ErrorCode::InvalidArgument);
    } catch (const std::bad_alloc&) {
        return Fail("invalid JSON: out of memory", ErrorCode::InvalidArgument);
    }
    return FromJson<T>(document);
}

template <class T>
nlohmann::json ToJson(const T& value) {
    return encodeValue<nlohmann::json>(value);
}

template <class T>
nlohmann::ordered_json ToOrderedJson(const T& value) {
    return encodeValue<nlohmann::ordered_json>(value);
}

// The indent of -1 gives one compact line, and false leaves non-ASCII characters as UTF-8. The
// replace handler matters because dump throws on invalid UTF-8 by default.
template <class T>
std::string Encode(const T& value) {
    return ToOrderedJson(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The template bodies exist only in this source file, so each usable type needs an explicit
// instantiation here; the header's extern declarations rely on them.
#define LAUNCHER_MODEL_DEFINE_JSON(T)                                        \
    template Result<T> Decode<T>(std::string_view);                          \
    template Result<T> FromJson<T>(const nlohmann::json&);                   \
    template nlohmann::json ToJson<T>(const T&);                             \
    template nlohmann::ordered_json ToOrderedJson<T>(const T&);              \
    template std::string Encode<T>(const T&);
// Uses the same list as the header, so declarations and definitions stay in step. A type added
// there needs a Schema unless it is a scalar or a holder that decodeValue and encodeValue handle
// themselves.
LAUNCHER_MODEL_JSON_TYPES(LAUNCHER_MODEL_DEFINE_JSON)
#undef LAUNCHER_MODEL_DEFINE_JSON

#define LAUNCHER_MODEL_DEFINE_TO_JSON(T) \
    void to_json(nlohmann::json& json, const T& value) { json = ToJson(value); }
LAUNCHER_MODEL_DEFINE_TO_JSON(Identifier)
LAUNCHER_MODEL_DEFINE_TO_JSON(Timestamps)
LAUNCHER_MODEL_DEFINE_TO_JSON(EntityTrait)
LAUNCHER_MODEL_DEFINE_TO_JSON(Entity)
LAUNCHER_MODEL_DEFINE_TO_JSON(AppV2)
LAUNCHER_MODEL_DEFINE_TO_JSON(ReleaseV2)
LAUNCHER_MODEL_DEFINE_TO_JSON(LauncherV2)
LAUNCHER_MODEL_DEFINE_TO_JSON(SDK)
LAUNCHER_MODEL_DEFINE_TO_JSON(File)
LAUNCHER_MODEL_DEFINE_TO_JSON(User)
LAUNCHER_MODEL_DEFINE_TO_JSON(Persona)
LAUNCHER_MODEL_DEFINE_TO_JSON(Presence)
LAUNCHER_MODEL_DEFINE_TO_JSON(Accessible)
LAUNCHER_MODEL_DEFINE_TO_JSON(Link)
LAUNCHER_MODEL_DEFINE_TO_JSON(Property)
LAUNCHER_MODEL_DEFINE_TO_JSON(Likable)
LAUNCHER_MODEL_DEFINE_TO_JSON(Comment)
LAUNCHER_MODEL_DEFINE_TO_JSON(Status)
#undef LAUNCHER_MODEL_DEFINE_TO_JSON

}  // namespace launcher::model
