/*
 * Checks that Time::Parse splits a timestamp into Unix seconds, nanoseconds and a UTC offset, and
 * that Rfc3339 and String print it back from these. The tests also fix the zero value, the
 * difference between Equal and ==, and the reason given for each kind of malformed text.
 */
#include <gtest/gtest.h>

#include "core/time.h"

namespace launcher {
namespace {

TEST(TimeTest, RoundTripsOffsetsAndFractions) {
    struct Case {
        const char* in;
        const char* out;
        // Seconds in UTC, with the offset already taken off: 12:30:45+02:00 is 1709296245 - 7200 =
        // 1709289045. Times before 1970 are negative.
        std::int64_t unix;
        // The fraction scaled to nine digits: ".5" is 500000000. Further digits are cut off, and
        // trailing zeros are not printed.
        std::int32_t nanos;
        std::int32_t offset;
        // String tells "Z" from "+00:00", printing "UTC" for one and "+0000" for the other,
        // although Rfc3339 prints "Z" for both.
        const char* log;
    } cases[] = {
        {"2024-03-01T12:30:45Z", "2024-03-01T12:30:45Z", 1709296245, 0, 0, "2024-03-01 12:30:45 +0000 UTC"},
        {"2024-03-01T12:30:45.5Z", "2024-03-01T12:30:45.5Z", 1709296245, 500000000, 0,
         "2024-03-01 12:30:45.5 +0000 UTC"},
        {"2024-03-01T12:30:45.000000000Z", "2024-03-01T12:30:45Z", 1709296245, 0, 0, "2024-03-01 12:30:45 +0000 UTC"},
        {"2024-03-01T12:30:45.123456789+02:00", "2024-03-01T12:30:45.123456789+02:00", 1709289045, 123456789, 7200,
         "2024-03-01 12:30:45.123456789 +0200 +0200"},
        {"2024-03-01T00:15:00-05:30", "2024-03-01T00:15:00-05:30", 1709271900, 0, -19800,
         "2024-03-01 00:15:00 -0530 -0530"},
        {"2024-03-01T12:30:45+00:00", "2024-03-01T12:30:45Z", 1709296245, 0, 0, "2024-03-01 12:30:45 +0000 +0000"},
        {"2024-02-29T23:59:59.0100Z", "2024-02-29T23:59:59.01Z", 1709251199, 10000000, 0,
         "2024-02-29 23:59:59.01 +0000 UTC"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31 23:59:59 +0000 UTC"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01 00:00:00 +0000 UTC"},
        {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z", 1704067200, 123456789, 0,
         "2024-01-01 00:00:00.123456789 +0000 UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = Time::Parse(c.in);
        ASSERT_TRUE(t.has_value()) << t.error().Message();
        EXPECT_EQ(t->UnixSeconds(), c.unix);
        EXPECT_EQ(t->Nanos(), c.nanos);
        EXPECT_EQ(t->OffsetSeconds(), c.offset);
        EXPECT_EQ(t->Rfc3339(), c.out);
        EXPECT_EQ(t->String(), c.log);
        // Printing may shorten the input once (".0100Z" becomes ".01Z"), but the printed form has
        // to survive a second parse unchanged.
        auto again = Time::Parse(t->Rfc3339());
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(again->Equal(*t));
        EXPECT_EQ(again->OffsetSeconds(), t->OffsetSeconds());
        EXPECT_EQ(again->Rfc3339(), t->Rfc3339());
    }
}

TEST(TimeTest, ZeroTime) {
    Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
    auto parsed = Time::Parse("0001-01-01T00:00:00Z");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->IsZero());
    // The zero time is the start of year 1, so the Unix epoch counts as a real time.
    EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, SameInstantAtDifferentOffsets) {
    auto a = Time::Parse("2024-03-01T12:00:00Z");
    auto b = Time::Parse("2024-03-01T14:00:00+02:00");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->Equal(*b));
    // Equal compares the instant alone, while == also tells the offsets apart.
    EXPECT_FALSE(*a == *b);
}

// Fields are read from left to right with fixed widths, and a wrong separator is blamed on the
// field before it: a blank instead of "T" gives "bad day". The day is checked against its month
// and year, so 29 February fails for 2023 but passes for 2024 above. Hour 24 and second 60 are
// refused.
TEST(TimeTest, RejectsMalformedText) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "bad year"},
        {"2024-03-01", "bad day"},
        {"2024-03-01 12:30:45Z", "bad day"},
        {"2024-13-01T12:30:45Z", "month out of range"},
        {"2023-02-29T12:30:45Z", "day out of range"},
        {"2024-04-31T12:30:45Z", "day out of range"},
        {"2024-03-01T24:00:00Z", "hour out of range"},
        {"2024-03-01T12:60:00Z", "minute out of range"},
        {"2024-03-01T12:30:60Z", "second out of range"},
        {"2024-03-01T12:30:45", "missing UTC offset"},
        {"2024-03-01T12:30:45.Z", "empty fraction of a second"},
        {"2024-03-01T12:30:45+0200", "bad UTC offset"},
        {"2024-03-01T12:30:45+24:00", "UTC offset out of range"},
        {"2024-03-01T12:30:45Zjunk", "extra text after the time"},
        {"2024-3-01T12:30:45Z", "bad month"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Time::Parse(c.text);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().Message(), std::string("parsing time \"") + c.text + "\": " + c.why);
    }
}

}  // namespace
}  // namespace launcher
