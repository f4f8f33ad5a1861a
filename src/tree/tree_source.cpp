/*
 * Answers requests for the tree from one cached reading and its JSON, and takes a new reading
 * under the lock once the cached one is too old.
 */
#include "tree/tree_source.hpp"

#include "tree/tree_json.hpp"

namespace shaperstat::tree {

std::shared_ptr<const std::string> TreeSource::Json() {
  std::lock_guard lock(mutex_);
  if (last_ && std::chrono::steady_clock::now() - last_->taken < kShared) return json_;
  // Room for a few more objects than the last reading had.
  const std::size_t expected = last_ ? last_->nodes.size() + last_->nodes.size() / 8 : 0;
  auto reading = std::make_unique<const Reading>(Read(registry_, expected));
  const std::size_t last_size = json_ ? json_->size() : 0;
  // Must come before last_ is replaced, as the rates are taken against it.
  json_ = std::make_shared<const std::string>(
      TreeJson(*reading, last_.get(), last_size + last_size / 8));
  last_ = std::move(reading);
  return json_;
}

}  // namespace shaperstat::tree
