#pragma once
// Dumps kept as the kernel sent them, to be decoded later or on another
// thread: the reply messages of one dump back to back, each at its aligned
// offset, and a bounded queue that hands such dumps from a reading thread to a
// decoding one in the order they were read.

#include <linux/netlink.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "tc/netlink.hpp"
#include "tc/types.hpp"

namespace shaperstat::tc {

// The reply messages of one dump, copied whole.
class RawDump final : public DumpSink {
 public:
  Status Take(const nlmsghdr& message) override;
  void Restart() override { Clear(); }

  // Every message decoded by `decode` (as RecordSink takes it), in the
  // kernel's order; the first message that does not decode fails the dump.
  template <class T, class Decode>
  Result<std::vector<T>> Records(Decode decode) const {
    std::vector<T> records;
    records.reserve(messages_);
    // Each message was framed when it was received, and is stored at an
    // aligned offset of storage that operator new aligned.
    for (std::size_t at = 0; at < bytes_.size();) {
      const auto& message = *reinterpret_cast<const nlmsghdr*>(bytes_.data() + at);
      auto record = decode(message);
      if (!record) return record.error();
      if (record.value()) records.push_back(std::move(*record.value()));
      at += NLMSG_ALIGN(message.nlmsg_len);
    }
    return records;
  }

  // Keeps the storage, drops the messages: a dump read into it next reuses it.
  void Clear() {
    bytes_.clear();
    messages_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t messages_ = 0;
};

// Dumps on their way from the thread that reads them to the one that decodes
// them. The decoder takes them in batches of kBatch (or what is left once the
// reader has finished), so that it is not woken for every small dump; the
// reader waits while kAhead dumps are queued. The decoder hands back each dump
// it is done with, so its storage serves a dump read later. The two threads
// meet once per dump queued and once per batch taken, no more.
class RawDumpQueue {
 public:
  static constexpr std::size_t kBatch = 16;
  // While the decoder hands on the qdisc dump (some 8 ms at 1,000 veth pairs),
  // the reader gets through 600 to 700 class dumps: it should not have to stop
  // for the decoder then. A class dump of a few classes takes a kilobyte or two.
  static constexpr std::size_t kAhead = 1024;

  // Queues a dump read (or its failure), and leaves in `blank` a dump to read
  // the next one into: a used one when there is one. Returns false once the
  // decoder has given up: the reader then stops. Reader only.
  bool Push(Result<RawDump> dump, RawDump& blank);
  // The reader has queued its last dump.
  void Finish();
  // The next dump in reading order; waits for it. Decoder only.
  Result<RawDump> Pop();
  // A dump the decoder is done with; goes back to the reader with the next
  // batch taken. Decoder only.
  void GiveBack(RawDump dump);
  // The decoder takes nothing more: a waiting reader returns.
  void Abandon();

 private:
  // The queue and the decoder's batch trade places (and storage) at each
  // batch: no allocation once both have grown.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<RawDump>> queued_;
  std::vector<RawDump> spare_;
  bool finished_ = false;
  bool abandoned_ = false;
  // The decoder's own, outside the lock: its batch, and the dumps it is done with.
  std::vector<Result<RawDump>> taken_;
  std::size_t next_taken_ = 0;
  std::vector<RawDump> given_back_;
};

}  // namespace shaperstat::tc
