/*
 * Checks how ReadLogLimits turns the size text and the age of a log::Config into a byte count and
 * a duration, or into an error. Logging builds the input for both tables, one of accepted values
 * and one of refusals. Each refused case has a single bad value, so no order between the size and
 * age checks is fixed here.
 */
#include "config/log_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace shaperstat::config {
namespace {

using namespace std::chrono_literals;

log::Config Logging(std::string max_size, std::chrono::nanoseconds max_age) {
  log::Config logging;
  logging.MaxSize = std::move(max_size);
  logging.MaxAge = max_age;
  return logging;
}

// MB is decimal, and sizes are cut to whole bytes, so 1.5B gives 1. 10EiB is about 1.15e19 bytes,
// above the 9.22e18 that a signed 64-bit count holds, and becomes that maximum.
TEST(ReadLogLimits, AcceptsPositiveLimits) {
  struct Case {
    const char* size;
    std::chrono::nanoseconds age;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"10MB", 168h, 10'000'000},
      {"1", 1ns, 1},
      {"1.5B", 1s, 1},
      // Sizes past the signed range are as good as no limit.
      {"10EiB", 24h, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto limits = ReadLogLimits(Logging(c.size, c.age));
    ASSERT_TRUE(limits) << c.size << ": " << limits.error().message;
    EXPECT_EQ(limits.value().max_size, c.bytes) << c.size;
    EXPECT_EQ(limits.value().max_age, c.age) << c.size;
  }
}

// The minimum applies to whole bytes: 0.5 is cut to 0 and refused like "0", with the message
// quoting the configured text.
TEST(ReadLogLimits, RefusesLimitsThatWouldRotateBeforeEveryLine) {
  struct Case {
    const char* size;
    std::chrono::nanoseconds age;
    const char* error;
  };
  const Case cases[] = {
      {"10XB", 1h, "Parsing log size failed: unhandled size name: xb"},
      {"0", 1h, "Parsing log size failed: max_size must be at least 1 byte, not \"0\""},
      {"0MB", 1h, "Parsing log size failed: max_size must be at least 1 byte, not \"0MB\""},
      {"0.5", 1h, "Parsing log size failed: max_size must be at least 1 byte, not \"0.5\""},
      {"-1MB", 1h, "Parsing log size failed: strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"10MB", 0ns, "invalid max_age 0s: it must be greater than zero"},
      {"10MB", -1h, "invalid max_age -1h0m0s: it must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto limits = ReadLogLimits(Logging(c.size, c.age));
    ASSERT_FALSE(limits) << c.size;
    EXPECT_EQ(limits.error().message, c.error) << c.size;
  }
}

}  // namespace
}  // namespace shaperstat::config
