/*
 * Splits a size into its leading number and the unit word after it, converts each separately and
 * multiplies them. Number errors are reported before unit errors, and the range is checked on the
 * product, before it becomes an integer.
 */
#include "config/size.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <string>

#include "config/number.hpp"

namespace shaperstat::config {
namespace {

struct SizeUnit {
  std::string_view short_name;  // "k"
  std::string_view long_name;   // "kb"
  double factor;
};

constexpr double kKilo = 1000.0;
constexpr double kKibi = 1024.0;

// The empty short name in the first entry lets a number without a unit count as bytes.
constexpr std::array<SizeUnit, 13> kSizeUnits{{
    {"", "b", 1.0},
    {"k", "kb", kKilo},
    {"ki", "kib", kKibi},
    {"m", "mb", kKilo* kKilo},
    {"mi", "mib", kKibi* kKibi},
    {"g", "gb", kKilo* kKilo* kKilo},
    {"gi", "gib", kKibi* kKibi* kKibi},
    {"t", "tb", kKilo* kKilo* kKilo* kKilo},
    {"ti", "tib", kKibi* kKibi* kKibi* kKibi},
    {"p", "pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pi", "pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", "eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ei", "eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
}};

// The match is exact, so the caller must trim and lower the name first.
std::optional<double> FindFactor(std::string_view name) {
  for (const SizeUnit& unit : kSizeUnits) {
    if (unit.short_name == name || unit.long_name == name) {
      return unit.factor;
    }
  }
  return std::nullopt;
}

// Signs are left out, so "-5" yields an empty number and fails as invalid syntax; this also keeps
// the value non-negative. Letters are left out too, so "5e" is five times 10^18, and "1e3" fails
// on the unknown unit "e3".
bool IsNumberCharacter(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

// The cast is needed because std::isspace is undefined for negative values other than EOF.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string TrimmedLowered(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

Result<uint64_t> ParseSize(std::string_view text) {
  size_t number_length = 0;
  while (number_length < text.size() && IsNumberCharacter(text[number_length])) ++number_length;
  std::string number;
  for (char c : text.substr(0, number_length)) {
    // Commas are dropped wherever they stand, without checking the grouping: "1,0" reads as 10.
    if (c != ',') number += c;
  }
  auto value = ParseFloat(number);
  if (!value) return value.error();

  const std::string unit = TrimmedLowered(text.substr(number_length));
  const auto factor = FindFactor(unit);
  if (!factor) return Error{"unhandled size name: " + unit};

  // 2^64 is exactly representable; every smaller non-negative double fits.
  constexpr double kLimit = 18446744073709551616.0;
  // "1.5GiB" gives 1.5 * 1073741824 = 1610612736.
  const double bytes = value.value() * *factor;
  // This has to come before the cast, which is undefined for values the integer type cannot hold.
  if (bytes >= kLimit) return Error{"too large: " + std::string(text)};
  // The cast drops any fraction of a byte: "1.5b" is 1.
  return static_cast<uint64_t>(bytes);
}

}  // namespace shaperstat::config
