#include "tc/kernel.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "tc/decode.hpp"
#include "tc/netlink.hpp"
#include "tc/raw_dumps.hpp"

namespace shaperstat::tc {
namespace {

// Runs `read` on a thread of its own; when it goes, the queue is given up (the
// decoding side may leave early, by an exception) and the thread joined.
class ReadingThread {
 public:
  template <class Read>
  ReadingThread(RawDumpQueue& queue, Read read) : queue_(queue), thread_(std::move(read)) {}
  ~ReadingThread() {
    queue_.Abandon();
    thread_.join();
  }
  ReadingThread(const ReadingThread&) = delete;
  ReadingThread& operator=(const ReadingThread&) = delete;

 private:
  RawDumpQueue& queue_;
  std::thread thread_;
};

// A class or filter dump asked for one link may carry others' objects.
Result<TcObjects> OfLink(Result<TcObjects> classes, uint32_t ifindex) {
  if (classes) {
    std::erase_if(classes.value(),
                  [ifindex](const TcObject& object) { return object.ifindex != ifindex; });
  }
  return classes;
}

// The next queued dump decoded; a class or filter dump keeps only the objects
// of its link.
Result<TcObjects> Decoded(RawDumpQueue& queue, std::optional<uint32_t> ifindex) {
  auto dump = queue.Pop();
  if (!dump) return dump.error();
  auto objects = dump.value().Records<TcObject>(DecodeTcRecord);
  queue.GiveBack(std::move(dump).value());
  return ifindex ? OfLink(std::move(objects), *ifindex) : std::move(objects);
}

}  // namespace

// Decoded as it is read: on the calling thread, nothing to hand on.
Result<Links> NamespaceConnection::ListLinks() {
  RecordSink<LinkEntry, decltype(&DecodeLink)> sink(DecodeLink);
  if (auto read = runner_->Run(MakeLinkDumpRequest(), sink); !read) return read.error();
  return sink.TakeRecords();
}

// The kernel builds each part of a dump while the socket is read, so the
// reading thread keeps it busy while this one decodes.
void NamespaceConnection::ReadTc(const Links& links, TcDumps dumps, TcDumpTaker& taker) {
  std::vector<DumpRequest> requests;
  if (dumps.qdiscs) requests.push_back(MakeQdiscDumpRequest());
  if (dumps.classes) {
    for (const LinkEntry& link : links) requests.push_back(MakeClassDumpRequest(link.index));
  }
  for (const FilterParent& at : dumps.filters) {
    requests.push_back(MakeFilterDumpRequest(at.link->index, at.parent));
  }
  RawDumpQueue queue;
  ReadingThread reading(queue, [this, &requests, &queue] {
    RawDump dump;
    for (const DumpRequest& request : requests) {
      auto read = runner_->Run(request, dump);
      if (!queue.Push(read ? Result<RawDump>(std::move(dump)) : read.error(), dump)) return;
    }
    queue.Finish();
  });
  if (dumps.qdiscs) taker.TakeQdiscs(Decoded(queue, std::nullopt));
  if (dumps.classes) {
    for (const LinkEntry& link : links) taker.TakeClasses(link, Decoded(queue, link.index));
  }
  for (const FilterParent& at : dumps.filters) {
    taker.TakeFilters(*at.link, at.parent, Decoded(queue, at.link->index));
  }
}

}  // namespace shaperstat::tc
