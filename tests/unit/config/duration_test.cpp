/*
 * Checks reading and writing of durations against tables of literal cases. One test passes texts
 * to ParseDuration and compares the resulting nanoseconds, and a second compares exact error
 * messages. The last one formats durations and also parses the expected texts, so a change to the
 * written form has to stay readable by the parser.
 */
#include "config/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace shaperstat::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends of the signed 64-bit nanosecond range. The negative end is larger in magnitude by
// one, so -9223372036854775808ns is readable while the same digits without the sign are refused.
constexpr nanoseconds kLongest{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMostNegative{std::numeric_limits<int64_t>::min()};

struct ReadCase {
  const char* text;
  nanoseconds expected;
};

// Groups add up, so 2h45m is 165 minutes, and a leading sign covers the whole sum. A bare 0 needs
// no unit, and digits may be absent on one side of the point. The micro sign and the Greek mu are
// both read as microseconds.
TEST(ParseDuration, ReadsSignedGroupsOfNumbersAndUnits) {
  const ReadCase cases[] = {
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"-1s", seconds(-1)},
      {"+5s", seconds(5)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.000000001s", seconds(1) + nanoseconds(1)},
      {"0.100000000000000000000h", minutes(6)},  // digits beyond what counts are dropped
      {"168h", hours(168)},
      {"9223372036854775807ns", kLongest},
      {"-9223372036854775808ns", kMostNegative},
  };
  for (const auto& c : cases) {
    auto duration = ParseDuration(c.text);
    ASSERT_TRUE(duration) << c.text << ": " << duration.error().message;
    EXPECT_EQ(duration.value(), c.expected) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// A unit runs up to the next digit, which is why 1e3s complains about "e" and a trailing space
// becomes part of the unit. Overflow has no wording of its own: 3000000h is about 1.08e19 ns, more
// than the 9.22e18 that fit, and is reported as an invalid duration.
TEST(ParseDuration, RejectsMalformedTextWithTheOffendingPart) {
  const ErrorCase cases[] = {
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"5xs", "time: unknown unit \"xs\" in duration \"5xs\""},
      {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
      {"5\u00e9", "time: unknown unit \"\\xc3\\xa9\" in duration \"5\\xc3\\xa9\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto duration = ParseDuration(c.text);
    ASSERT_FALSE(duration) << c.text << " read as " << duration.value().count();
    EXPECT_EQ(duration.error().message, c.message);
  }
}

struct FormatCase {
  nanoseconds duration;
  const char* text;
};

// Below one second a single unit is used with a fraction, so 1001 microseconds give 1.001ms. Once
// hours appear, zero minutes and seconds are still written, as in 1h0m0s.
TEST(FormatDuration, WritesTheShortestExactForm) {
  const FormatCase cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(300), "300ms"},
      {microseconds(1001), "1.001ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45), "2h45m0s"},
      {hours(168), "168h0m0s"},
      {seconds(-1), "-1s"},
      {milliseconds(-300), "-300ms"},
      {kLongest, "2562047h47m16.854775807s"},
      {kMostNegative, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.duration), c.text) << c.duration.count();
    // The text must lead back to the same count, so no digit may be lost, even at the ends of the
    // range.
    auto reread = ParseDuration(c.text);
    ASSERT_TRUE(reread) << c.text;
    EXPECT_EQ(reread.value(), c.duration) << c.text;
  }
}

}  // namespace
}  // namespace shaperstat::config
