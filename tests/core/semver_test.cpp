/*
 * Checks that Semver::Parse fills the number, pre-release and metadata fields, that String prints
 * them back in full form, and that Compare orders the parsed values. Malformed text has to give an
 * error that quotes the input and names the part at fault. The ordering tests start from Parse
 * too, so a parsing fault shows up in them as well.
 */
#include <gtest/gtest.h>

#include "core/semver.h"

namespace launcher {
namespace {

// One lower-case "v" may lead, and a missing minor or patch number reads as 0, so "v2.5" prints as
// "2.5.0". The first hyphen starts the pre-release and later ones belong to it: "1.0.0-alpha-1"
// gives "alpha-1". Build metadata may have leading zeros ("001"), which a numeric pre-release
// identifier may not.
TEST(SemverTest, ParsesTheTolerantForm) {
    struct Case {
        const char* text;
        std::int64_t major, minor, patch;
        const char* pre;
        const char* build;
        const char* printed;
    } cases[] = {
        {"1.2.3", 1, 2, 3, "", "", "1.2.3"},
        {"v1.2.3", 1, 2, 3, "", "", "1.2.3"},
        {"1", 1, 0, 0, "", "", "1.0.0"},
        {"v2.5", 2, 5, 0, "", "", "2.5.0"},
        {"0.0.0", 0, 0, 0, "", "", "0.0.0"},
        {"1.2.3-beta.1+build.5", 1, 2, 3, "beta.1", "build.5", "1.2.3-beta.1+build.5"},
        {"1.0.0-alpha-1", 1, 0, 0, "alpha-1", "", "1.0.0-alpha-1"},
        {"1.0.0+001", 1, 0, 0, "", "001", "1.0.0+001"},
        {"1.0-rc.1", 1, 0, 0, "rc.1", "", "1.0.0-rc.1"},
        {"9223372036854775807.0.0", INT64_MAX, 0, 0, "", "", "9223372036854775807.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Semver::Parse(c.text);
        ASSERT_TRUE(v.has_value()) << v.error().Message();
        EXPECT_EQ(v->Major, c.major);
        EXPECT_EQ(v->Minor, c.minor);
        EXPECT_EQ(v->Patch, c.patch);
        EXPECT_EQ(v->Prerelease, c.pre);
        EXPECT_EQ(v->Metadata, c.build);
        EXPECT_EQ(v->String(), c.printed);
    }
}

// A separator with nothing after it is an error, not an absent part ("1.2.3-", "1.2.3+"), and
// leading blanks are not trimmed. The out-of-range row is one above INT64_MAX, which the test
// before accepts.
TEST(SemverTest, RejectsMalformedVersions) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid semantic version \"\": empty text"},
        {"v", "invalid semantic version \"v\": major version is not a number"},
        {"1.2.3.4", "invalid semantic version \"1.2.3.4\": more than three version numbers"},
        {"1..3", "invalid semantic version \"1..3\": minor version is not a number"},
        {"a.b.c", "invalid semantic version \"a.b.c\": major version is not a number"},
        {"1.2.x", "invalid semantic version \"1.2.x\": patch version is not a number"},
        {"1.2.3-", "invalid semantic version \"1.2.3-\": pre-release: empty identifier"},
        {"1.2.3-alpha..1", "invalid semantic version \"1.2.3-alpha..1\": pre-release: empty identifier"},
        {"1.2.3-01", "invalid semantic version \"1.2.3-01\": pre-release: numeric identifier \"01\" has a leading zero"},
        {"1.2.3-be_ta", "invalid semantic version \"1.2.3-be_ta\": pre-release: invalid character \"_\" in identifier"},
        {"1.2.3+", "invalid semantic version \"1.2.3+\": build metadata: empty identifier"},
        {"1.2.3+b$", "invalid semantic version \"1.2.3+b$\": build metadata: invalid character \"$\" in identifier"},
        {"9223372036854775808.0.0", "invalid semantic version \"9223372036854775808.0.0\": major version is out of range"},
        {" 1.2.3", "invalid semantic version \" 1.2.3\": major version is not a number"},
        {"V1.2.3", "invalid semantic version \"V1.2.3\": major version is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Semver::Parse(c.text);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().Message(), c.message);
    }
}

TEST(SemverTest, PrecedenceFollowsTheChain) {
    // Strictly ascending, so an entry's index is its rank. A shorter identifier list comes before
    // its extension (alpha, alpha.1), numbers come before words (alpha.1, alpha.beta) and compare
    // by value (beta.2, beta.11), and a release follows its own pre-releases. A new entry has to
    // go in at its place in the order.
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.1",      "1.1.0",
                           "2.0.0",         "10.0.0"};
    const size_t n = std::size(chain);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
            auto a = Semver::Parse(chain[i]);
            auto b = Semver::Parse(chain[j]);
            ASSERT_TRUE(a && b);
            // All 144 ordered pairs are tried, including each version with itself. Compare has to
            // return exactly -1, 0 or 1, not just a value of the right sign.
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(a->Compare(*b), expected);
        }
    }
}

TEST(SemverTest, BuildMetadataDoesNotCount) {
    auto a = Semver::Parse("1.2.3+build.1");
    auto b = Semver::Parse("1.2.3+build.2");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->EqualPrecedence(*b));
    EXPECT_FALSE(a->LessThan(*b));
}

}  // namespace
}  // namespace launcher
