#pragma once
// The rotation limits of the logging configuration, read and checked.

#include <chrono>
#include <cstdint>

#include "common/result.hpp"
#include "log/config.hpp"

namespace shaperstat::config {

struct LogLimits {
  std::int64_t max_size = 0;  // bytes; sizes past the signed range are as good as no limit
  std::chrono::nanoseconds max_age{0};
};

// `MaxSize` in the size syntax and `MaxAge`, both greater than zero: a limit
// of zero would rotate the log before every line and keep only the last few.
// Errors: "Parsing log size failed: <reason>" for the size,
// "invalid max_age <duration>: it must be greater than zero" for the age.
Result<LogLimits> ReadLogLimits(const log::Config& logging);

}  // namespace shaperstat::config
