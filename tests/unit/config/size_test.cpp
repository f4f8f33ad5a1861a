#include "config/size.hpp"

#include <gtest/gtest.h>

namespace shaperstat::config {
namespace {

struct SizeCase {
  const char* text;
  uint64_t bytes;
};

TEST(ParseSize, MultipliesTheNumberByItsUnit) {
  const SizeCase cases[] = {
      {"10MB", 10'000'000},
      {"10 mb", 10'000'000},
      {"10,000,000", 10'000'000},
      {"10MiB", 10'485'760},
      {"10mib ", 10'485'760},
      {"512", 512},
      {"512b", 512},
      {"1k", 1000},
      {"1KiB", 1024},
      {"1.5KB", 1500},
      {"1.5ki", 1536},
      {"0.5b", 0},  // cut to whole bytes
      {"2G", 2'000'000'000},
      {"1gib", 1ULL << 30},
      {"3TB", 3'000'000'000'000},
      {"1Ti", 1ULL << 40},
      {"1pb", 1'000'000'000'000'000},
      {"1PiB", 1ULL << 50},
      {"18EB", 18'000'000'000'000'000'000ULL},
      {"15EiB", 15ULL << 60},
      {"1,5", 15},  // commas are dropped, not decimal points
  };
  for (const auto& c : cases) {
    auto size = ParseSize(c.text);
    ASSERT_TRUE(size) << c.text << ": " << size.error().message;
    EXPECT_EQ(size.value(), c.bytes) << c.text;
  }
}

struct SizeErrorCase {
  const char* text;
  const char* message;
};

TEST(ParseSize, ReportsUnknownUnitsOverflowAndMissingNumbers) {
  const SizeErrorCase cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 Mega Bytes", "unhandled size name: mega bytes"},
      {"5 kb/s", "unhandled size name: kb/s"},
      {"20EB", "too large: 20EB"},
      {"16EiB", "too large: 16EiB"},
      {"10000000EB", "too large: 10000000EB"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"-5MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3MB", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {",", "strconv.ParseFloat: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto size = ParseSize(c.text);
    ASSERT_FALSE(size) << c.text << " read as " << size.value();
    EXPECT_EQ(size.error().message, c.message);
  }
}

}  // namespace
}  // namespace shaperstat::config
