/*
 * Checks the page's calls against a table of named operations and runs their handlers. Invoke
 * first has Decode find the entry, compare the argument count and pass each JSON value through
 * decodeOne to the decoder for its kind; the results go to the handler as an Args. A value of the
 * wrong JSON type comes back as an error naming what was wanted and what came, and a handler's
 * exception is turned into an error too. The table has no lock, so Bind and BindVariadic must be
 * done before calls run on other threads.
 */
#include "shell/bindings.h"

#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

namespace launcher::shell {

namespace {

// How a rejection names the JSON value that came instead of the wanted kind.
std::string describeValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // A number is quoted in full because its value may be the reason, as with 1.5 for an
        // integer; strings, arrays and objects are named by type alone, which keeps their contents
        // out of the message.
        case Json::value_t::number_float: return fmt::format("the number {}", value.dump());
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

Error wrongKind(ArgKind kind, const Json& value) {
    return Error(fmt::format("want {}, got {}", DescribeKind(kind), describeValue(value)), ErrorCode::InvalidArgument);
}

// The alternative stored here must be the one that the Args accessor for that kind asks for, or
// std::get throws there.
Result<Args::Decoded> decodeOne(ArgKind kind, const Json& value) {
    switch (kind) {
        case ArgKind::AppId: {
            auto id = DecodeAppId(value);
            if (!id) return Fail(id.error());
            return Args::Decoded(*id);
        }
        case ArgKind::Integer: {
            auto n = DecodeInteger(value);
            if (!n) return Fail(n.error());
            return Args::Decoded(*n);
        }
        case ArgKind::Text: {
            auto s = DecodeText(value);
            if (!s) return Fail(s.error());
            return Args::Decoded(std::move(*s));
        }
        case ArgKind::Bool: {
            auto b = DecodeBool(value);
            if (!b) return Fail(b.error());
            return Args::Decoded(*b);
        }
        case ArgKind::Value: return Args::Decoded(value);
    }
    return Fail(Error("unknown argument kind", ErrorCode::InvalidArgument));
}

}  // namespace

std::string_view DescribeKind(ArgKind kind) {
    switch (kind) {
        case ArgKind::AppId: return "an application id";
        case ArgKind::Integer: return "a 64-bit integer";
        case ArgKind::Text: return "a string";
        case ArgKind::Bool: return "a boolean";
        case ArgKind::Value: return "a value";
    }
    return "a value";
}

Result<Uuid> DecodeAppId(const Json& value) {
    if (!value.is_string()) return Fail(wrongKind(ArgKind::AppId, value));
    auto id = Uuid::Parse(value.get_ref<const std::string&>());
    // Keeps the parser's text but sets InvalidArgument, the code that the other decoders report.
    if (!id) return Fail(Error(id.error().Message(), ErrorCode::InvalidArgument));
    return *id;
}

Result<std::int64_t> DecodeInteger(const Json& value) {
    // is_number_integer is also true for unsigned values, which need the range check below before
    // they fit the signed type.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return Fail(wrongKind(ArgKind::Integer, value));
    }
    if (value.is_number_float()) {
        // The page's numbers are doubles: a whole one (1e3) is as good as an integer, but a
        // fraction or a value outside the 64-bit range is not silently cut.
        const double d = value.get<double>();
        // The largest int64, 2^63 - 1, has no exact double and would round up to 2^63, so the
        // upper bound is exclusive while -2^63 itself is accepted.
        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (std::isfinite(d) && std::trunc(d) == d && d >= -limit && d < limit) {
            return static_cast<std::int64_t>(d);
        }
    }
    return Fail(wrongKind(ArgKind::Integer, value));
}

Result<std::string> DecodeText(const Json& value) {
    if (!value.is_string()) return Fail(wrongKind(ArgKind::Text, value));
    return value.get<std::string>();
}

Result<bool> DecodeBool(const Json& value) {
    if (!value.is_boolean()) return Fail(wrongKind(ArgKind::Bool, value));
    return value.get<bool>();
}

Json Args::Rest(std::size_t from) const {
    Json rest = Json::array();
    for (std::size_t i = from; i < m_values.size(); ++i) {
        std::visit(
            [&rest](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // An id goes back as its String() text; the other alternatives convert to JSON by
                // themselves. A from past the end leaves the array empty.
                if constexpr (std::is_same_v<T, Uuid>) rest.push_back(v.String());
                else rest.push_back(v);
            },
            m_values[i]);
    }
    return rest;
}

void Bindings::Bind(std::string name, std::vector<ArgKind> params, Handler handler) {
    // Binding a name again replaces its earlier entry.
    m_entries[std::move(name)] = Entry{std::move(params), false, std::move(handler)};
}

void Bindings::BindVariadic(std::string name, std::vector<ArgKind> params, Handler handler) {
    m_entries[std::move(name)] = Entry{std::move(params), true, std::move(handler)};
}

std::vector<std::string> Bindings::Names() const {
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (const auto& [name, entry] : m_entries) names.push_back(name);
    return names;
}

Result<Args> Bindings::Decode(std::string_view name, const Json& args) const {
    const auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        return Fail(Error(fmt::format("unknown operation {:?}", name), ErrorCode::InvalidArgument));
    }
    const Entry& entry = it->second;
    if (!args.is_array()) {
        return Fail(Error(fmt::format("invalid arguments for {}: want an array, got {}", name, describeValue(args)),
                          ErrorCode::InvalidArgument));
    }
    const std::size_t want = entry.params.size();
    const std::size_t got = args.size();
    // With two declared kinds, a variadic operation takes 2 or 5 arguments but not 1; a plain one
    // takes exactly 2.
    if (got < want || (!entry.variadic && got != want)) {
        return Fail(Error(fmt::format("wrong number of arguments for {}: want {}{}, got {}", name,
                                      entry.variadic ? "at least " : "", want, got),
                          ErrorCode::InvalidArgument));
    }
    std::vector<Args::Decoded> decoded;
    decoded.reserve(got);
    for (std::size_t i = 0; i < got; ++i) {
        // Arguments past the declared ones get this far for variadic entries only, and pass
        // through as plain JSON.
        const ArgKind kind = i < want ? entry.params[i] : ArgKind::Value;
        auto value = decodeOne(kind, args[i]);
        if (!value) {
            // Positions are told from 1: a bad args[0] is argument 1.
            return Fail(Error::Wrap(fmt::format("invalid argument {} for {}: ", i + 1, name), value.error()));
        }
        decoded.push_back(std::move(*value));
    }
    return Args(std::move(decoded));
}

Result<Json> Bindings::Invoke(std::string_view name, const Json& args) const {
    auto decoded = Decode(name, args);
    if (!decoded) return Fail(decoded.error());
    // Decode has just succeeded for this name, so find cannot return end() here.
    const Entry& entry = m_entries.find(name)->second;
    try {
        return entry.handler(*decoded);
    } catch (const std::exception& e) {
        return Fail(fmt::format("{} failed: {}", name, e.what()));
    } catch (...) {
        // Catches what is not derived from std::exception; on the Bridge's call threads an
        // exception that got out would end the process.
        return Fail(fmt::format("{} failed", name));
    }
}

}  // namespace launcher::shell
