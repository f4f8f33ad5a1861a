/*
 * Turns the textual size and the age of the logging configuration into checked numbers, size
 * first, so its error wins when both are bad.
 */
#include "config/log_limits.hpp"

#include <algorithm>
#include <limits>

#include "common/quote.hpp"
#include "config/duration.hpp"
#include "config/size.hpp"

namespace shaperstat::config {

Result<LogLimits> ReadLogLimits(const log::Config& logging) {
  auto size = ParseSize(logging.MaxSize);
  if (!size) return Error::Wrap("Parsing log size failed: ", size.error());
  // Fractions are cut before this test, so "0.5b" is refused too.
  if (size.value() == 0) {
    return Error{"Parsing log size failed: max_size must be at least 1 byte, not " +
                 Quote(logging.MaxSize)};
  }
  if (logging.MaxAge <= std::chrono::nanoseconds::zero()) {
    return Error{"invalid max_age " + FormatDuration(logging.MaxAge) +
                 ": it must be greater than zero"};
  }
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast, which would turn larger values negative: "10EB" becomes
  // 9223372036854775807.
  return LogLimits{.max_size = static_cast<std::int64_t>(std::min(size.value(), kLargest)),
                   .max_age = logging.MaxAge};
}

}  // namespace shaperstat::config
