/*
 * Checks how a call given as an operation name and a JSON array is decoded, run and answered. Each
 * operation is bound with the kinds of its arguments; Invoke holds the array against them and
 * hands the handler typed values. The sample handlers mostly give back what they decoded, so
 * comparing the result with the input tests the decoding itself. A call that does not fit is
 * refused with InvalidArgument and a text naming the operation, while a handler's own error comes
 * through as it is.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "shell/bindings.h"

namespace launcher::shell {
namespace {

using nlohmann::json;

// A table with one operation of each argument shape the launcher object needs.
Bindings sampleBindings() {
    // Handlers read their arguments by position from 0, and the accessor has to fit the kind
    // declared at that position.
    Bindings b;
    b.Bind("GetAppMetadata", {ArgKind::AppId}, [](const Args& a) -> Result<json> { return a.AppId(0).String(); });
    b.Bind("IndexLauncherApps", {ArgKind::Integer, ArgKind::Integer},
           [](const Args& a) -> Result<json> { return json::array({a.Integer(0), a.Integer(1)}); });
    b.Bind("OpenUrl", {ArgKind::Text}, [](const Args& a) -> Result<json> { return a.Text(0); });
    // The two declared kinds are the required arguments. Whatever follows is not checked and comes
    // as one array from Rest(2), which is empty when nothing follows.
    b.BindVariadic("SetAppUpdateStatus", {ArgKind::Bool, ArgKind::Text}, [](const Args& a) -> Result<json> {
        return json{{"flag", a.Bool(0)}, {"name", a.Text(1)}, {"values", a.Rest(2)}};
    });
    // These last two fail in the two ways a handler can, by returning an error and by throwing.
    b.Bind("GetLastEvent", {}, [](const Args&) -> Result<json> { return Fail("no metadata", ErrorCode::NotExist); });
    b.Bind("Throws", {}, [](const Args&) -> Result<json> { throw std::runtime_error("boom"); });
    return b;
}

// Accepted spellings are brought to one form: an id without dashes, in capitals, in braces or with
// the urn prefix comes out in lower case with dashes.
TEST(BindingsTest, DecodesEveryAcceptedForm) {
    const Bindings b = sampleBindings();
    const std::string canonical = "3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f";
    struct Case {
        const char* name;
        json args;
        json want;
    };
    // An integer may be written as a floating number if it is whole: 1e3 arrives as 1000. Both
    // ends of the 64-bit range must pass unrounded, which a detour through double would not allow.
    const Case cases[] = {
        {"GetAppMetadata", json::array({canonical}), canonical},
        {"GetAppMetadata", json::array({"3F2C8A4E1B7D4C399E0F5A6B7C8D9E0F"}), canonical},
        {"GetAppMetadata", json::array({"{3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f}"}), canonical},
        {"GetAppMetadata", json::array({"urn:uuid:3f2c8a4e1b7d4c399e0f5a6b7c8d9e0f"}), canonical},
        {"IndexLauncherApps", json::parse("[0, 100]"), json::parse("[0, 100]")},
        {"IndexLauncherApps", json::parse("[-5, 1e3]"), json::parse("[-5, 1000]")},
        {"IndexLauncherApps", json::parse("[9223372036854775807, -9223372036854775808]"),
         json::array({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})},
        {"OpenUrl", json::array({""}), ""},
        {"SetAppUpdateStatus", json::parse(R"([true, "app-update-progress", {"id": 1}, 5, 7])"),
         json::parse(R"({"flag": true, "name": "app-update-progress", "values": [{"id": 1}, 5, 7]})")},
        {"SetAppUpdateStatus", json::parse(R"([false, "app-update-completed"])"),
         json::parse(R"({"flag": false, "name": "app-update-completed", "values": []})")},
    };
    // The operation name repeats between cases, so the trace adds the arguments to tell them
    // apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto got = b.Invoke(c.name, c.args);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, c.want);
    }
}

// The whole message is compared, so rewording one in the bindings means changing it here too.
TEST(BindingsTest, RejectsWrongCallsWithClearText) {
    const Bindings b = sampleBindings();
    struct Case {
        const char* name;
        json args;
        const char* want;
    };
    // Arguments are counted from 1 in the messages, though handlers count from 0.
    // 9223372036854775808 is one more than the largest 64-bit integer, and 1e19 is whole but too
    // large; both must be refused, not wrapped or clamped. A string is not converted either, so
    // "100" is no integer and "true" no boolean.
    const Case cases[] = {
        {"Frobnicate", json::array(), "unknown operation \"Frobnicate\""},
        {"OnStartup", json::array(), "unknown operation \"OnStartup\""},
        {"GetAppMetadata", json::array(), "wrong number of arguments for GetAppMetadata: want 1, got 0"},
        {"GetAppMetadata", json::array({"a", "b"}), "wrong number of arguments for GetAppMetadata: want 1, got 2"},
        {"SetAppUpdateStatus", json::array({true}),
         "wrong number of arguments for SetAppUpdateStatus: want at least 2, got 1"},
        {"GetAppMetadata", json::array({42}), "invalid argument 1 for GetAppMetadata: want an application id, got the number 42"},
        {"GetAppMetadata", json::array({"abc"}), "invalid argument 1 for GetAppMetadata: invalid UUID length: 3"},
        {"GetAppMetadata", json::array({"3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0g"}),
         "invalid argument 1 for GetAppMetadata: invalid UUID format: \"g\" is not a hexadecimal digit"},
        {"IndexLauncherApps", json::parse("[0, \"100\"]"),
         "invalid argument 2 for IndexLauncherApps: want a 64-bit integer, got a string"},
        {"IndexLauncherApps", json::parse("[0.5, 100]"),
         "invalid argument 1 for IndexLauncherApps: want a 64-bit integer, got the number 0.5"},
        {"IndexLauncherApps", json::parse("[9223372036854775808, 100]"),
         "invalid argument 1 for IndexLauncherApps: want a 64-bit integer, got the number 9223372036854775808"},
        {"IndexLauncherApps", json::parse("[1e19, 100]"),
         "invalid argument 1 for IndexLauncherApps: want a 64-bit integer, got the number 1e+19"},
        {"IndexLauncherApps", json::parse("[null, 100]"),
         "invalid argument 1 for IndexLauncherApps: want a 64-bit integer, got null"},
        {"OpenUrl", json::array({json::object()}), "invalid argument 1 for OpenUrl: want a string, got an object"},
        {"SetAppUpdateStatus", json::parse(R"(["true", "x"])"),
         "invalid argument 1 for SetAppUpdateStatus: want a boolean, got a string"},
        {"OpenUrl", json::object(), "invalid arguments for OpenUrl: want an array, got an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto got = b.Invoke(c.name, c.args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.want);
        EXPECT_TRUE(Is(got.error(), ErrorCode::InvalidArgument));
    }
}

// A returned error keeps its code and gets no prefix, so callers can still test for NotExist. An
// exception must not leave Invoke; it becomes an error that names the operation.
TEST(BindingsTest, PassesHandlerErrorsAndTurnsExceptionsIntoErrors) {
    const Bindings b = sampleBindings();
    auto failed = b.Invoke("GetLastEvent", json::array());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "no metadata");
    EXPECT_EQ(failed.error().Code(), ErrorCode::NotExist);

    auto thrown = b.Invoke("Throws", json::array());
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().Message(), "Throws failed: boom");
}

TEST(BindingsTest, ListsItsOperations) {
    const Bindings b = sampleBindings();
    // Names are matched with their case: openUrl is not OpenUrl.
    EXPECT_TRUE(b.Has("OpenUrl"));
    EXPECT_FALSE(b.Has("openUrl"));
    // The names come sorted, not in the order of binding: GetLastEvent was bound fifth and is
    // listed second.
    EXPECT_EQ(b.Names(), (std::vector<std::string>{"GetAppMetadata", "GetLastEvent", "IndexLauncherApps", "OpenUrl",
                                                   "SetAppUpdateStatus", "Throws"}));
}

}  // namespace
}  // namespace launcher::shell
