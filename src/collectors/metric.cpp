#include "collectors/metric.hpp"

namespace shaperstat::collectors {

std::string CollectorName(std::string_view established) {
  std::string name;
  for (const char c : established) {
    if (c >= 'A' && c <= 'Z') {
      if (!name.empty()) name += '_';
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += c;
    }
  }
  return name;
}

}  // namespace shaperstat::collectors
