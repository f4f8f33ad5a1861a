/*
 * Writes traffic-control handles as text, with the upper 16 bits as the major and the lower 16 as
 * the minor number.
 */
#include "tc/handle.hpp"

#include <charconv>

namespace shaperstat::tc {
namespace {

// Appends `half` of a handle in lower-case hexadecimal.
void AppendHex(std::string& text, uint32_t half) {
  // Eight digits hold any 32-bit value in hexadecimal, so to_chars cannot run out of room.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, half, 16).ptr;
  text.append(digits, end);
}

}  // namespace

std::string FormatHandle(uint32_t handle) {
  constexpr uint32_t kRoot = 0xFFFFFFFFU;
  const uint32_t major = handle >> 16;
  const uint32_t minor = handle & 0xFFFFU;
  if (handle == kRoot) {
    return "root";
  }
  if (handle == 0) {
    return "none";
  }
  std::string text;
  // 0x00010000 gives "1:", 0x0000000A gives ":a" and 0x0001000A gives "1:a".
  if (major != 0) AppendHex(text, major);
  text += ':';
  if (minor != 0) AppendHex(text, minor);
  return text;
}

std::string FormatQdiscHandle(uint32_t handle) {
  std::string text;
  AppendHex(text, handle >> 16);
  text += ':';
  return text;
}

}  // namespace shaperstat::tc
