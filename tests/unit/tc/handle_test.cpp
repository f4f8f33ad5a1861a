/*
 * Checks the text of 32-bit handles, whose upper 16 bits are the major and lower 16 bits the minor
 * number, both written in hexadecimal.
 */
#include "tc/handle.hpp"

#include <gtest/gtest.h>

namespace shaperstat::tc {
namespace {

TEST(FormatHandleTest, WritesHandlesAsTcDoes) {
  // 0x80010001 splits into 8001 and 1. A zero half is left blank, while zero and all ones have
  // words of their own.
  const struct {
    uint32_t handle;
    const char* text;
  } cases[] = {
      {0xFFFFFFFFU, "root"},      {0, "none"},
      {0xFFFFFFF1U, "ffff:fff1"}, {0x10000U, "1:"},
      {0x10010U, "1:10"},         {0x0000ABCDU, ":abcd"},
      {0xFFFF0000U, "ffff:"},     {0x80010001U, "8001:1"},
      {0x00000001U, ":1"},        {0xFFFFFFFEU, "ffff:fffe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHandle(c.handle), c.text) << std::hex << c.handle;
  }
}

TEST(FormatHandleTest, WritesAQdiscsOwnHandleByItsMajorNumber) {
  const struct {
    uint32_t handle;
    const char* text;
  } cases[] = {{0, "0:"}, {0x10000U, "1:"}, {0xFFFF0000U, "ffff:"}, {0x80010000U, "8001:"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatQdiscHandle(c.handle), c.text) << std::hex << c.handle;
  }
}

}  // namespace
}  // namespace shaperstat::tc
