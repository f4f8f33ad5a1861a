#pragma once
// The password checks that need bcrypt, on threads of their own with a
// bounded queue, so that they never hold the workers that answer scrapes and
// a flood of them costs a bounded amount of memory and CPU. A check whose
// client went away while it waited is dropped when its turn comes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shaperstat::http {

class CheckPool {
 public:
  struct Options {
    // bcrypt is CPU-heavy: a quarter of the CPUs (one at least) leaves the
    // rest to scrapes. Zero: that many.
    std::size_t threads = 0;
    std::size_t queue = 32;  // checks waiting for a thread, at most
  };

  // One queued check. `gone` is set by its owner when nobody waits for the
  // answer any more; `run` does the check, `dropped` stands in for it when it
  // is not run (its client gone, or the pool stopping).
  struct Check {
    std::shared_ptr<const std::atomic<bool>> gone;
    std::function<void()> run;
    std::function<void()> dropped;
  };

  explicit CheckPool(Options options);
  // Drops what is still queued and joins the threads.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Queues the check; false, at once, when the queue is full.
  bool Submit(Check check);

 private:
  void Serve(const std::stop_token& stop);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<Check> queue_;
  std::vector<std::jthread> threads_;  // last: stopped before what they use goes away
};

}  // namespace shaperstat::http
