#include "http/piece_queue.hpp"

#include <utility>

namespace shaperstat::http {

bool PieceQueue::HasRoom() const {
  return failed_ || (keeping_ ? queued_bytes_ < kMaxKept : queued_.size() < kMaxQueued);
}

bool PieceQueue::Push(std::string& piece, bool& start_writer) {
  std::unique_lock lock(mu_);
  start_writer = false;
  if (!keeping_ && !room_.wait_for(lock, patience_, [this] { return HasRoom(); })) {
    keeping_ = true;  // the client takes nothing: the handler goes on without it
  }
  room_.wait(lock, [this] { return HasRoom(); });
  if (failed_) return false;
  if (piece.empty()) return true;  // an empty chunk would end the body
  queued_bytes_ += piece.size();
  queued_.push_back(std::move(piece));
  piece.clear();
  if (!spare_.empty()) {
    piece = std::move(spare_.back());
    spare_.pop_back();
  }
  start_writer = !std::exchange(writing_, true);
  return true;
}

bool PieceQueue::Finish(std::string last) {
  std::lock_guard lock(mu_);
  if (!last.empty() && !failed_) {
    queued_bytes_ += last.size();
    queued_.push_back(std::move(last));
  }
  finished_ = true;
  return !std::exchange(writing_, true);
}

const std::string* PieceQueue::Front(bool& done) {
  std::lock_guard lock(mu_);
  done = finished_;
  if (failed_ || queued_.empty()) {
    writing_ = false;
    return nullptr;
  }
  return &queued_.front();
}

void PieceQueue::Pop(bool written) {
  {
    std::lock_guard lock(mu_);
    if (queued_.empty()) return;
    std::string piece = std::move(queued_.front());
    queued_.pop_front();
    queued_bytes_ -= piece.size();
    if (!written) {
      failed_ = true;
      queued_.clear();
      queued_bytes_ = 0;
    } else if (spare_.size() < kMaxQueued) {
      spare_.push_back(std::move(piece));
    }
  }
  room_.notify_all();
}

void PieceQueue::Fail() {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
  }
  room_.notify_all();
}

bool PieceQueue::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void PieceQueue::Reset() {
  std::lock_guard lock(mu_);
  queued_.clear();
  spare_.clear();
  queued_bytes_ = 0;
  keeping_ = writing_ = finished_ = failed_ = false;
}

}  // namespace shaperstat::http
