#pragma once
// The decimal number reader behind sizes and integer options.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace shaperstat::config {

// Reads an optional sign, decimal digits with an optional fraction and an
// optional exponent ("2.5", "-1e3", ".5"). Fails with
// `strconv.ParseFloat: parsing "<text>": invalid syntax` or
// `... value out of range`.
Result<double> ParseFloat(std::string_view text);

// Reads a decimal number and cuts it to its whole part ("2.5" is 2,
// "-2.5" is -2). Numbers outside the 64-bit range fail as out of range.
Result<int64_t> ParseWholeNumber(std::string_view text);

}  // namespace shaperstat::config
