/*
 * These tests pin how an app id is taken from two kinds of text: the query of a deep link, through
 * DeepLinkAppId, and the JSON line of a game client, through RegistrationAppId. Both return either
 * an id or an error, and an absent id is an empty string, not an error. Each test walks a table of
 * inputs.
 */
#include <gtest/gtest.h>

#include "instance/deep_link.h"

namespace launcher::instance {
namespace {

// Keys are matched by exact case, unlike the JSON keys below. A pair that cannot be decoded is
// dropped whole and the search goes on: "x=1;appId=2&appId=3" loses its first pair to the
// semicolon and gives "3", and "appId=%zz&appId=ok" gives "ok".
TEST(DeepLinkTest, TakesTheFirstDecodedAppId) {
    struct Case {
        const char* link;
        const char* id;
    } cases[] = {
        {"launcher://open?appId=6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
        {"", ""},
        {"launcher://open", ""},
        {"launcher://open?appId=first&appId=second", "first"},
        {"?appId=a+b%21", "a b!"},
        {"launcher://open?appid=lower&APPID=upper", ""},
        {"launcher://open?appId=", ""},
        {"launcher://open?x=1;appId=2&appId=3", "3"},
        {"launcher://open?appId=%zz&appId=ok", "ok"},
        {"launcher://open?appId=%7B6BA7B810-9DAD-11D1-80B4-00C04FD430C8%7D#frag", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"},
        {"/relative/path?appId=x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto id = DeepLinkAppId(c.link);
        ASSERT_TRUE(id.has_value()) << id.error().Message();
        EXPECT_EQ(*id, c.id);
    }
}

// Bad escapes fail the whole link when they stand in the host or the fragment, whereas in the
// query they only cost their own pair. The message quotes the link with control characters
// escaped.
TEST(DeepLinkTest, RefusesTextThatIsNoUrlReference) {
    struct Case {
        const char* link;
        const char* message;
    } cases[] = {
        {"launcher://open?appId=x\n", "parse \"launcher://open?appId=x\\n\": net/url: invalid control character in URL"},
        {":open?appId=x", "parse \":open?appId=x\": missing protocol scheme"},
        {"1a:b?appId=x", "parse \"1a:b?appId=x\": first path segment in URL cannot contain colon"},
        {"launcher://op%zzen?appId=x", "parse \"launcher://op%zzen?appId=x\": invalid URL escape \"%zz\""},
        {"launcher://open?appId=x#%4", "parse \"launcher://open?appId=x#%4\": invalid URL escape \"%4\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto id = DeepLinkAppId(c.link);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().Message(), c.message);
    }
}

// Case is ignored in the key, yet the row with both spellings yields the value under "appId".
// Null, as a value or as the whole line, counts as no id.
TEST(RegistrationTest, ReadsAppIdFromOneJsonObject) {
    struct Case {
        const char* line;
        const char* id;
    } cases[] = {
        {"{\"appId\":\"abc\"}\n", "abc"},
        {"{\"APPID\":\"upper\"}\n", "upper"},
        {"{\"appid\":\"other\",\"appId\":\"exact\"}\n", "exact"},
        {"{\"appId\":\"abc\",\"extra\":[1,{\"x\":2}],\"n\":3}\n", "abc"},
        {"{}\n", ""},
        {"{\"appId\":null}\n", ""},
        {"null\n", ""},
        {"  {\"appId\" : \"spaced\"}  \n", "spaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto id = RegistrationAppId(c.line);
        ASSERT_TRUE(id.has_value()) << id.error().Message();
        EXPECT_EQ(*id, c.id);
    }
}

// One line must hold exactly one object, so a second object after the first is an error too.
TEST(RegistrationTest, RefusesAnythingElse) {
    for (const char* line : {"{\"appId\":42}\n", "{\"appId\":[\"x\"]}\n", "[\"x\"]\n", "\"x\"\n", "{\n",
                             "{\"appId\":\"x\"} {\"appId\":\"y\"}\n", "\n", "not json\n"}) {
        SCOPED_TRACE(line);
        auto id = RegistrationAppId(line);
        ASSERT_FALSE(id.has_value());
        EXPECT_FALSE(id.error().Message().empty());
    }
    EXPECT_EQ(RegistrationAppId("{\"appId\":42}\n").error().Message(), "\"appId\" must be a string, not a JSON number");
}

}  // namespace
}  // namespace launcher::instance
