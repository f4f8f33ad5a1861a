#pragma once
// Durations in text: an optional sign and a run of number-unit groups
// ("300ms", "1.5h", "2h45m", "-1s"), and their canonical written form.

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace shaperstat::config {

// Units: "ns", "us" (or "µs"), "ms", "s", "m", "h"; each number may carry a
// fraction; "0" alone is zero. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "5"`, `time: unknown unit "xs" in duration "5xs"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The written form: "0s", "300ms", "1.5µs", "1m30s", "1h0m0s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace shaperstat::config
