/*
 * Checks that Uuid::Parse reads the accepted spellings of a UUID into one value, which String
 * prints in a single canonical form. Malformed text has to fail with an exact message and the
 * InvalidArgument code.
 */
#include <gtest/gtest.h>

#include "core/uuid.h"

namespace launcher {
namespace {

// The value behind every entry in the forms list below; String prints lower case with hyphens,
// whatever the input looked like.
constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, AcceptsEveryTextForm) {
    const char* forms[] = {
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7b8109dad11d180b400c04fd430c8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "{6BA7B8109DAD11D180B400C04FD430C8}",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b8109dad11d180b400c04fd430c8",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto id = Uuid::Parse(form);
        ASSERT_TRUE(id.has_value()) << id.error().Message();
        EXPECT_EQ(id->String(), kCanonical);
        EXPECT_FALSE(id->IsNil());
    }
}

// An opening brace is what selects the brace error: two rows are 37 characters long, but only the
// one starting with "{" reports a missing brace. The URN prefix and braces cannot be combined, and
// the length reported then covers the whole text, 9 + 38 = 47. Positions count from 0.
TEST(UuidTest, RejectsMalformedTextWithAReason) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid UUID length: 0"},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
        {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format: expected '-' at position 8"},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format: \"g\" is not a hexadecimal digit"},
        {"6ba7b8109dad11d180b400c04fd430c-", "invalid UUID format: \"-\" is not a hexadecimal digit"},
        {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID \"{6ba7b810-9dad-11d1-80b4-00c04fd430c8\": missing closing brace"},
        {"urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "invalid UUID length: 47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = Uuid::Parse(c.text);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().Message(), c.message);
        EXPECT_EQ(id.error().Code(), ErrorCode::InvalidArgument);
    }
}

TEST(UuidTest, NilIsAllZeroAndPrintsCanonically) {
    EXPECT_TRUE(NilUuid.IsNil());
    EXPECT_EQ(NilUuid.String(), "00000000-0000-0000-0000-000000000000");
    // Nil text parses successfully, so a caller that needs a real id has to check IsNil as well.
    auto parsed = Uuid::Parse("00000000000000000000000000000000");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, NilUuid);
}

}  // namespace
}  // namespace launcher
