// The repair of catalogue text that is not well-formed UTF-8: each maximal ill-formed
// subsequence becomes one U+FFFD, and well-formed text comes back as it was.
#include "catalogue/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace launcher::catalogue {
namespace {

// U+FFFD REPLACEMENT CHARACTER, as UTF-8.
const std::string R = "\xEF\xBF\xBD";

// A sequence is replaced as one unit only as far as it could still have become a valid character.
// F0 9F 98 is a proper start, so it gives one replacement. In E0 80 AF the 80 may not follow E0,
// so E0 is replaced alone and the two stray bytes after it singly, three in all.
TEST(Utf8Test, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
    const struct {
        const char* name;
        // These are std::string so that a NUL byte can be part of the text; that row passes the
        // length 3 explicitly, since a plain literal would end at the NUL.
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII with a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two, three and four byte forms", "caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"edges of each well-formed range",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"a replacement character already there", R, R},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"two continuation bytes", "\x80\xBF", R + R},
        {"truncated two-byte form at the end", "ab\xC3", "ab" + R},
        {"truncated three-byte form at the end", "ab\xE2\x82", "ab" + R},
        {"truncated four-byte form at the end", "\xF0\x9F\x98", R},
        {"truncated form before ASCII", "\xE2\x82z", R + "z"},
        {"lead byte before another lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"overlong two-byte forms", "\xC0\xAF\xC1\xBF", R + R + R + R},
        {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", R + R + R + R},
        {"first surrogate", "\xED\xA0\x80", R + R + R},
        {"last surrogate", "\xED\xBF\xBF", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"bytes F5 to FF", "\xF5\xF7\xF8\xFB\xFC\xFD\xFE\xFF", R + R + R + R + R + R + R + R},
        {"old five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
        // The example of the Unicode standard's chapter 3 (table 3-8).
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Well-formed rows carry the same bytes on both sides. In the mixed row, F1 80 80, E1 80
        // and C2 give one replacement each, then b, c and d survive between the stray continuation
        // bytes.
        EXPECT_EQ(ReplaceIllFormedUtf8(c.in), c.out);
    }
}

}  // namespace
}  // namespace launcher::catalogue
