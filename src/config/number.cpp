/*
 * Reads decimal numbers in two passes: ReadShape checks the grammar and notes where the parts lie,
 * then std::from_chars converts. The positions are needed again when the conversion is out of
 * range, because IsTooLarge uses them to tell overflow from underflow. ParseWholeNumber reads
 * plain integers directly and sends other forms through ParseFloat.
 */
#include "config/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/quote.hpp"

namespace shaperstat::config {
namespace {

Error NumberError(std::string_view text, std::string_view problem) {
  return Error{"strconv.ParseFloat: parsing " + Quote(text) + ": " + std::string(problem)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view text, size_t pos) {
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

// The parts of a well-formed number, as positions into its text.
struct NumberShape {
  size_t mantissa_begin = 0;  // after the sign
  size_t point = std::string_view::npos;
  size_t exponent_begin = std::string_view::npos;  // at the 'e'
};

// Checks the whole text against the grammar before any conversion, since std::from_chars would
// also take "inf" and "nan" and would stop quietly at trailing characters.
bool ReadShape(std::string_view text, NumberShape& shape) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  shape.mantissa_begin = pos;
  pos = SkipDigits(text, pos);
  size_t digits = pos - shape.mantissa_begin;
  if (pos < text.size() && text[pos] == '.') {
    shape.point = pos;
    const size_t fraction_end = SkipDigits(text, pos + 1);
    // Digits on both sides of the point are counted together, so ".5" and "5." pass while "."
    // fails.
    digits += fraction_end - pos - 1;
    pos = fraction_end;
  }
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    shape.exponent_begin = pos++;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t exponent_end = SkipDigits(text, pos);
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exponent_end == pos) return false;
    pos = exponent_end;
  }
  return pos == text.size();
}

// Whether a number that the conversion found out of range is too large (as
// opposed to too small, which reads as zero): the power of ten of its first
// non-zero digit decides.
bool IsTooLarge(std::string_view text, const NumberShape& shape) {
  // A part that is absent has position npos, which the two minimums turn into the end of the
  // mantissa.
  const size_t mantissa_end = std::min(shape.exponent_begin, text.size());
  const size_t point = std::min(shape.point, mantissa_end);
  long long power = 0;
  bool found = false;
  for (size_t i = shape.mantissa_begin; i < mantissa_end && !found; ++i) {
    if (i == point || text[i] == '0') continue;
    found = true;
    // In "250e400" the 2 stands for 10^2, and the exponent makes that 402, too large. In
    // "0.005e-400" the 5 stands for 10^-3, which ends at -403, too small.
    power = i < point ? static_cast<long long>(point - i) - 1 : -static_cast<long long>(i - point);
  }
  if (shape.exponent_begin != std::string_view::npos) {
    long long exponent = 0;
    const char* first = text.data() + shape.exponent_begin + 1;
    // std::from_chars accepts a leading minus but no plus.
    if (*first == '+') ++first;
    const auto result = std::from_chars(first, text.data() + text.size(), exponent);
    // The exponent itself does not fit 64 bits, so its sign alone decides.
    if (result.ec == std::errc::result_out_of_range) return *first != '-';
    power += exponent;
  }
  return power >= 0;
}

// An optional sign and one or more digits.
bool IsPlainInteger(std::string_view text) {
  const size_t begin = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return text.size() > begin && SkipDigits(text, begin) == text.size();
}

}  // namespace

Result<double> ParseFloat(std::string_view text) {
  NumberShape shape;
  if (!ReadShape(text, shape)) return NumberError(text, "invalid syntax");
  // The shape check guarantees at least one digit, so the first character exists.
  const bool negative = text[0] == '-';
  double value = 0;
  // Conversion starts after the sign, and the minus is put back on return.
  const char* first = text.data() + shape.mantissa_begin;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (IsTooLarge(text, shape)) return NumberError(text, "value out of range");
    value = 0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return NumberError(text, "invalid syntax");
  }
  return negative ? -value : value;
}

// "9007199254740993" comes back exactly, while "9007199254740993.0" passes through a double and
// gives 9007199254740992.
Result<int64_t> ParseWholeNumber(std::string_view text) {
  // Integers are read exactly; doubles lose digits above 2^53.
  if (IsPlainInteger(text)) {
    // The minus stays in, so that the smallest value, -9223372036854775808, can be read.
    const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
    int64_t integer = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
    if (result.ec == std::errc::result_out_of_range) {
      return NumberError(text, "value out of range");
    }
    return integer;
  }
  auto number = ParseFloat(text);
  if (!number) return number.error();
  const double whole = std::trunc(number.value());
  // 2^63 is exactly representable; every double below it fits.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ because -2^63 fits the type and 2^63 does not; the test must precede the
  // cast, which is undefined outside the range.
  if (whole >= kLimit || whole < -kLimit) return NumberError(text, "value out of range");
  return static_cast<int64_t>(whole);
}

}  // namespace shaperstat::config
