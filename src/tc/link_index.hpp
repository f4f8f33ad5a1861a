#pragma once
// The links of a namespace by interface index.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tc/types.hpp"

namespace shaperstat::tc {

class LinkIndex {
 public:
  // `links` must outlive the index.
  explicit LinkIndex(const Links& links) {
    by_index_.reserve(links.size());
    for (const auto& link : links) by_index_.push_back(&link);
    std::sort(by_index_.begin(), by_index_.end(),
              [](const LinkEntry* a, const LinkEntry* b) { return a->index < b->index; });
  }
  // Null for an interface that was not listed.
  const LinkEntry* Find(uint32_t index) const {
    const auto it = std::lower_bound(
        by_index_.begin(), by_index_.end(), index,
        [](const LinkEntry* link, uint32_t wanted) { return link->index < wanted; });
    return it != by_index_.end() && (*it)->index == index ? *it : nullptr;
  }

 private:
  std::vector<const LinkEntry*> by_index_;
};

}  // namespace shaperstat::tc
