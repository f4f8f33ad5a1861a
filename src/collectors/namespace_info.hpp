#pragma once
// One sample of value 1 per namespace read, naming the container and pod it
// belongs to (empty where none is known).

#include <memory>
#include <string_view>

#include "collectors/metric.hpp"

namespace shaperstat::collectors {

inline constexpr std::string_view kNamespaceInfoName = "namespace_info";

std::shared_ptr<NamespaceCollector> NewNamespaceInfo();

}  // namespace shaperstat::collectors
