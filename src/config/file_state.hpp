#pragma once
// Whether the configuration file in force is the one on disk.

#include <atomic>

namespace shaperstat::config {

class FileState {
 public:
  // A reading of the file found it present but unreadable or undecodable,
  // so built-in defaults stand in for (some of) its values.
  void MarkRejected() { in_force_.store(false, std::memory_order_relaxed); }
  // True until a reading is rejected; a missing file leaves it true, since
  // then there is nothing on disk that the defaults replace.
  bool InForce() const { return in_force_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> in_force_{true};
};

}  // namespace shaperstat::config
