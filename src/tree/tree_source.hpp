#pragma once
// The tree's one source: readings of the kernel through the registry's walk,
// shared by every request within a second of the last reading, each with its
// rates against the reading before it. Only those two readings are kept.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "collectors/registry.hpp"
#include "tree/reading.hpp"

namespace shaperstat::tree {

class TreeSource {
 public:
  // How long a reading answers the requests that follow it.
  static constexpr std::chrono::seconds kShared{1};

  // `registry` must outlive the source.
  explicit TreeSource(collectors::Registry& registry) : registry_(registry) {}

  // The tree as JSON (tree_json.hpp): the last reading's when it is younger
  // than kShared, else a new one's. Requests that come while a reading is
  // taken wait for it.
  std::shared_ptr<const std::string> Json();

 private:
  collectors::Registry& registry_;
  std::mutex mutex_;
  std::unique_ptr<const Reading> last_;
  std::shared_ptr<const std::string> json_;  // of last_
};

}  // namespace shaperstat::tree
