/*
 * Checks that ParseWholeNumber turns decimal text into a signed 64-bit integer, or into an error
 * that quotes the text and tells bad syntax from a value that does not fit.
 */
#include "config/number.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace shaperstat::config {
namespace {

struct WholeCase {
  const char* text;
  int64_t expected;
};

// The cut goes toward zero, so -2.5 gives -2. The exponent is applied first: 2.5E1 is 25, not 20.
// The largest value must come out exactly, which a detour through double would break by rounding
// 9223372036854775807 up to 9223372036854775808.
TEST(ParseWholeNumber, CutsDecimalNumbersToTheirWholePart) {
  const WholeCase cases[] = {
      {"100", 100},
      {"2.5", 2},
      {"-2.5", -2},
      {"+7", 7},
      {"0.99", 0},
      {".5", 0},
      {"5.", 5},
      {"1e3", 1000},
      {"2.5E1", 25},
      {"1e-400", 0},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto number = ParseWholeNumber(c.text);
    ASSERT_TRUE(number) << c.text << ": " << number.error().message;
    EXPECT_EQ(number.value(), c.expected) << c.text;
  }
}

struct NumberErrorCase {
  const char* text;
  const char* message;
};

// 1e19 is an ordinary double but exceeds the 64-bit range, so it is reported like 1e400. A leading
// space, inf and 0x10 are forms that strtod accepts and that must be refused here.
TEST(ParseWholeNumber, NamesTheTextThatIsNotANumber) {
  const NumberErrorCase cases[] = {
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1.2.3", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {" 5", "strconv.ParseFloat: parsing \" 5\": invalid syntax"},
      {"5e", "strconv.ParseFloat: parsing \"5e\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"inf", "strconv.ParseFloat: parsing \"inf\": invalid syntax"},
      {"0x10", "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"9223372036854775808",
       "strconv.ParseFloat: parsing \"9223372036854775808\": value out of range"},
      {"++1", "strconv.ParseFloat: parsing \"++1\": invalid syntax"},
      {"+-1", "strconv.ParseFloat: parsing \"+-1\": invalid syntax"},
      {"1e19", "strconv.ParseFloat: parsing \"1e19\": value out of range"},
      {"-1e19", "strconv.ParseFloat: parsing \"-1e19\": value out of range"},
  };
  for (const auto& c : cases) {
    auto number = ParseWholeNumber(c.text);
    // The message operands are evaluated only when the assertion fails, which is when a value
    // exists to print.
    ASSERT_FALSE(number) << c.text << " read as " << number.value();
    EXPECT_EQ(number.error().message, c.message);
  }
}

}  // namespace
}  // namespace shaperstat::config
