#pragma once
// The pieces of a streamed body between the handler that makes them (on a
// worker) and the connection's strand that writes them. While the client
// takes them, the queue is short: the handler waits while kMaxQueued pieces
// are unwritten, so the encoding keeps pace with the client instead of
// letting the body pile up in memory. A client that takes none for a while
// must not hold the worker, though: from then on the queue keeps up to
// kMaxKept bytes without waiting, and the handler goes on. Only a body beyond
// that waits for the client again; the connection's write limit ends the wait.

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
  static constexpr std::size_t kMaxKept = 16 * 1024 * 1024;

  // `patience`: how long Push waits for room in the short queue before it
  // keeps the pieces instead.
  explicit PieceQueue(std::chrono::milliseconds patience) : patience_(patience) {}

  // Handler side. Queues the bytes of `piece` and leaves in `piece` a written
  // piece, to be written over, when one is free (else nothing). False once the
  // queue has failed. `start_writer` is set when the writer is idle and must
  // be started.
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
  // Whether Push may go on now: room in the short queue, or while the
  // client takes nothing, room among the kept bytes.
  bool HasRoom() const;

  const std::chrono::milliseconds patience_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> queued_;  // references to it stay valid through push_back
  std::vector<std::string> spare_;  // written pieces, kept for their room
  std::size_t queued_bytes_ = 0;
  bool keeping_ = false;  // the client took nothing within the patience
  bool writing_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace shaperstat::http
