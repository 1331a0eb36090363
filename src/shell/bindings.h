// The table of operations that the page can call by name: each entry declares the kinds of its
// arguments, so that a call is decoded and checked once, here, before any handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/uuid.h"

namespace launcher::shell {

// What one argument of an operation must be.
enum class ArgKind {
    AppId,    // an application id in any accepted UUID text form
    Integer,  // a signed 64-bit integer
    Text,     // a string
    Bool,     // true or false
    Value,    // any JSON value, passed on as it is
};

// Human wording of a kind, as rejections show it ("an application id").
std::string_view DescribeKind(ArgKind kind);

// The page's values travel as ordered documents both ways: an object that the page passes keeps
// its key order, and a record in a result keeps its field order.
using Json = nlohmann::ordered_json;

// The decoded arguments of one call, in order, each already of its declared kind.
class Args {
public:
    using Decoded = std::variant<Uuid, std::int64_t, std::string, bool, Json>;

    explicit Args(std::vector<Decoded> values) : m_values(std::move(values)) {}

    std::size_t Size() const { return m_values.size(); }
    // Each accessor expects the kind that the operation declared for that position.
    const Uuid& AppId(std::size_t index) const { return std::get<Uuid>(m_values.at(index)); }
    std::int64_t Integer(std::size_t index) const { return std::get<std::int64_t>(m_values.at(index)); }
    const std::string& Text(std::size_t index) const { return std::get<std::string>(m_values.at(index)); }
    bool Bool(std::size_t index) const { return std::get<bool>(m_values.at(index)); }
    const Json& Value(std::size_t index) const { return std::get<Json>(m_values.at(index)); }
    // The values from index on, as one JSON array (the "any number of values" tail).
    Json Rest(std::size_t from) const;

private:
    std::vector<Decoded> m_values;
};

// A handler's answer: the JSON result that the page's promise resolves with, or the error
// whose text rejects it. Records go in their ordered form (model::ToOrderedJson).
using Handler = std::function<Result<Json>(const Args&)>;

class Bindings {
public:
    // An operation with exactly these arguments.
    void Bind(std::string name, std::vector<ArgKind> params, Handler handler);
    // An operation with these leading arguments followed by any number of further values.
    void BindVariadic(std::string name, std::vector<ArgKind> params, Handler handler);

    bool Has(std::string_view name) const { return m_entries.find(name) != m_entries.end(); }
    std::vector<std::string> Names() const;

    // Checks and decodes the page's arguments (a JSON array) for the named operation.
    Result<Args> Decode(std::string_view name, const Json& args) const;
    // Decodes, then runs the handler on the calling thread. An exception that escapes a
    // handler becomes an error here, so that no call can take the process down.
    Result<Json> Invoke(std::string_view name, const Json& args) const;

private:
    struct Entry {
        std::vector<ArgKind> params;
        bool variadic = false;
        Handler handler;
    };
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Decoding of single values, shared with handlers that take a JSON value apart themselves.
// Each returns an InvalidArgument error naming what was wanted and what came.
Result<Uuid> DecodeAppId(const Json& value);
Result<std::int64_t> DecodeInteger(const Json& value);
Result<std::string> DecodeText(const Json& value);
Result<bool> DecodeBool(const Json& value);

}  // namespace launcher::shell
