#pragma once
// The tree of a reading as JSON: namespaces, their devices, and on each device
// its qdiscs with their classes, filters and actions nested as the kernel
// links them. Values are in raw units; rates are per second against the
// previous reading (README, "The tree page").

#include <cstddef>
#include <string>

#include "tree/reading.hpp"

namespace shaperstat::tree {

// `before` (the previous reading, or null) gives the rates; `size_hint`, the
// room to make for the text at once (the last one's length, say).
std::string TreeJson(const Reading& now, const Reading* before, std::size_t size_hint = 0);

}  // namespace shaperstat::tree
