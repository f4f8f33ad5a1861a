#pragma once
// A one-shot event: signalled at most once, waited for by the main thread.

#include <condition_variable>
#include <mutex>

namespace shaperstat::app {

class ExitEvent {
 public:
  // Signals the event; later calls do nothing. Returns whether this call did it.
  bool Signal() {
    std::lock_guard lock(mu_);
    if (signalled_) return false;
    signalled_ = true;
    cv_.notify_all();
    return true;
  }

  // Returns once the event is signalled, at once if it was before.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return signalled_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace shaperstat::app
