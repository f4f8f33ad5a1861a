#pragma once
// Text of a traffic-control handle (class id), written as iproute2's tc writes it.

#include <cstdint>
#include <string>

namespace shaperstat::tc {

// 0xFFFFFFFF -> "root", 0 -> "none", major 0 -> ":minor", minor 0 -> "major:",
// otherwise "major:minor"; both halves in lower-case hexadecimal.
std::string FormatHandle(uint32_t handle);

// A qdisc's own handle as tc writes it: the major number alone, "1:" or "0:".
std::string FormatQdiscHandle(uint32_t handle);

}  // namespace shaperstat::tc
