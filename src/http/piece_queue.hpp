#pragma once
// The pieces of a streamed body between the handler that makes them (on a
// worker) and the connection's strand that writes them. The queue is bounded:
// the handler waits while kMaxQueued pieces are unwritten, so a slow client
// holds back the encoding instead of letting the body pile up in memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace shaperstat::http {

class PieceQueue {
 public:
  static constexpr std::size_t kMaxQueued = 4;

  // `stall_limit`: how long Push waits for room before the queue fails.
  explicit PieceQueue(std::chrono::milliseconds stall_limit) : stall_limit_(stall_limit) {}

  // Handler side. Queues the bytes of `piece` and leaves in `piece` a written
  // piece, to be written over, when one is free (else nothing). False once the queue has
  // failed, or when no room came within the stall limit (the queue fails
  // then). `start_writer` is set when the writer is idle and must be started.
  bool Push(std::string& piece, bool& start_writer);
  // The handler has returned; `last` is the final piece (may be empty).
  // Returns whether the writer is idle and must be started.
  bool Finish(std::string last);

  // Writer side. The piece to write next, which stays in place until Pop. Null
  // when none waits (or the queue has failed): the writer is idle then, and
  // `done` says whether the handler has finished, so nothing more will come.
  const std::string* Front(bool& done);
  // The front piece has gone out, or failed to (then the queue fails).
  void Pop(bool written);

  // From any thread: refuse further pieces and wake a waiting handler.
  void Fail();
  bool failed() const;
  // Back to empty for the next answer on the connection.
  void Reset();

 private:
  const std::chrono::milliseconds stall_limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> queued_;  // references to it stay valid through push_back
  std::vector<std::string> spare_;  // written pieces, kept for their room
  bool writing_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace shaperstat::http
