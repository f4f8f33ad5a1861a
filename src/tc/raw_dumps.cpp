#include "tc/raw_dumps.hpp"

#include <cstring>
#include <utility>

namespace shaperstat::tc {

Status RawDump::Take(const nlmsghdr& message) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + NLMSG_ALIGN(message.nlmsg_len));
  std::memcpy(bytes_.data() + at, &message, message.nlmsg_len);
  ++messages_;
  return Ok();
}

RawDump RawDumpQueue::Blank() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return RawDump{};
  RawDump dump = std::move(spare_.back());
  spare_.pop_back();
  return dump;
}

bool RawDumpQueue::Push(Result<RawDump> dump) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return abandoned_ || queued_.size() < kAhead; });
  if (abandoned_) return false;
  queued_.push_back(std::move(dump));
  if (queued_.size() >= kBatch) changed_.notify_all();
  return true;
}

void RawDumpQueue::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

Result<RawDump> RawDumpQueue::Pop() {
  if (taken_.empty()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [this] { return !queued_.empty() && (finished_ || queued_.size() >= kBatch); });
    taken_.swap(queued_);
    changed_.notify_all();
  }
  Result<RawDump> dump = std::move(taken_.front());
  taken_.pop_front();
  return dump;
}

void RawDumpQueue::GiveBack(RawDump dump) {
  dump.Clear();
  std::lock_guard lock(mutex_);
  spare_.push_back(std::move(dump));
}

void RawDumpQueue::Abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

}  // namespace shaperstat::tc
