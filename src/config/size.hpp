#pragma once
// Byte sizes in text: a number with an optional unit word ("10MB", "10 mb",
// "10,000,000", "1.5GiB").

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace shaperstat::config {

// The number is the leading run of digits, points and commas (commas are
// dropped); the unit word after it is trimmed and lowered and must be one of
// b, k/kb, ki/kib, m/mb, mi/mib ... e/eb, ei/eib (decimal and binary powers).
// Errors: the number reader's, "unhandled size name: <unit>",
// "too large: <text>" for 2^64 bytes or more.
Result<uint64_t> ParseSize(std::string_view text);

}  // namespace shaperstat::config
