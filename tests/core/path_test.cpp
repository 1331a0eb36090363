/*
 * Checks the path helpers on text: Clean reduces a path, Join builds a reduced path from parts,
 * and IsWithin tells whether a path lies below a base. Join lets ".." climb out of its first part,
 * so the containment test passes its result on to IsWithin.
 */
#include <gtest/gtest.h>

#include "core/path.h"

namespace launcher {
namespace {

TEST(PathTest, CleanResolvesLexically) {
    // A ".." cancels the name before it. In "a/../../b" the second one has nothing left to cancel
    // and stays, giving "../b"; at the root it is dropped, so "/../a" gives "/a".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},           {"/", "/"},           {"a//b", "a/b"},          {"a/./b/", "a/b"},
        {"a/b/../c", "a/c"}, {"../a", "../a"},     {"a/../../b", "../b"},    {"/../a", "/a"},
        {"/a/b/..", "/a"},   {".", "."},           {"a/..", "."},            {"//x//y//", "/x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(path::Clean(c.in), c.out);
    }
}

TEST(PathTest, JoinNeverLetsANameReplaceTheBase) {
    EXPECT_EQ(path::Join({"/opt/launcher", "apps", "id"}), "/opt/launcher/apps/id");
    // A later part that starts with a slash still goes below the base, where std::filesystem's
    // operator/ would drop the base.
    EXPECT_EQ(path::Join({"/opt/launcher", "/etc/passwd"}), "/opt/launcher/etc/passwd");
    EXPECT_EQ(path::Join({"/opt/launcher", "../../etc"}), "/etc");
    EXPECT_EQ(path::Join({"", "launcher.log"}), "launcher.log");
    // Empty parts add no separator, and nothing but empty parts gives "", not Clean's ".".
    EXPECT_EQ(path::Join({"", ""}), "");
    EXPECT_EQ(path::Dir("/opt/launcher/launcher"), "/opt/launcher");
    EXPECT_EQ(path::Dir("launcher"), ".");
    EXPECT_EQ(path::Base("/opt/launcher/"), "launcher");
}

TEST(PathTest, ContainmentNeedsTheBaseAndOneSeparator) {
    struct Case {
        const char* base;
        const char* name;
        bool inside;
    } cases[] = {
        {"/dest", "file.txt", true},      {"/dest", "sub/file.txt", true}, {"/dest", "../evil", false},
        {"/dest", "sub/../../evil", false}, {"/dest", "..", false},        {"/dest", ".", false},
        {"/dest/", "x", true},            {"/dest", "/abs", true},         {"/dest", "x/..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.name);
        EXPECT_EQ(path::IsWithin(c.base, path::Join({c.base, c.name})), c.inside);
    }
    // A sibling folder whose name merely starts with the base's name is outside.
    EXPECT_FALSE(path::IsWithin("/dest", "/destination/file"));
}

}  // namespace
}  // namespace launcher
