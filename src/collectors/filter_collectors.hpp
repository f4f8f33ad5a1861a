#pragma once
// The collectors of filters and of their actions: for every filter, one
// information sample that names the class it steers into, the device its
// actions send packets to and what it matches; for every action of a filter,
// its counters. Switched off together, the walk reads no filter dump.

#include <memory>
#include <string_view>

#include "collectors/metric.hpp"

namespace shaperstat::collectors {

inline constexpr std::string_view kFilterInfoName = "filters";
inline constexpr std::string_view kActionStatsName = "actions";

std::shared_ptr<ObjectCollector> NewFilterInfo();
std::shared_ptr<ObjectCollector> NewActionStats();

}  // namespace shaperstat::collectors
