#include "tc/handle.hpp"

#include <fmt/format.h>

namespace shaperstat::tc {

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
  if (major == 0) {
    return fmt::format(":{:x}", minor);
  }
  if (minor == 0) {
    return fmt::format("{:x}:", major);
  }
  return fmt::format("{:x}:{:x}", major, minor);
}

std::string FormatQdiscHandle(uint32_t handle) { return fmt::format("{:x}:", handle >> 16); }

}  // namespace shaperstat::tc
