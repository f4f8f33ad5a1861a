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

// A dump's objects; a class or filter dump keeps only those of its link.
Result<TcObjects> Decoded(const RawDump& dump, std::optional<uint32_t> ifindex) {
  auto objects = dump.Records<TcObject>(DecodeTcRecord);
  return ifindex ? OfLink(std::move(objects), *ifindex) : std::move(objects);
}

// Hands each dump that `dumps` asks for to `taker`, in the order of the
// requests; `decoded(ifindex)` gives the next one.
template <class Next>
void HandDumps(const Links& links, const TcDumps& dumps, TcDumpTaker& taker, Next decoded) {
  if (dumps.qdiscs) taker.TakeQdiscs(decoded(std::nullopt));
  if (dumps.classes) {
    for (const LinkEntry& link : links) taker.TakeClasses(link, decoded(link.index));
  }
  for (const FilterParent& at : dumps.filters) {
    taker.TakeFilters(*at.link, at.parent, decoded(at.link->index));
  }
}

}  // namespace

// Decoded as it is read: on the calling thread, nothing to hand on.
Result<Links> NamespaceConnection::ListLinks() {
  RecordSink<LinkEntry, decltype(&DecodeLink)> sink(DecodeLink);
  if (auto read = runner_->Run(MakeLinkDumpRequest(), sink); !read) return read.error();
  return sink.TakeRecords();
}

// The kernel builds each part of a dump while the socket is read, so for
// more than a few dumps a reading thread keeps it busy while this one decodes.
void NamespaceConnection::ReadTc(const Links& links, TcDumps dumps, TcDumpTaker& taker) {
  std::vector<DumpRequest> requests;
  if (dumps.qdiscs) requests.push_back(MakeQdiscDumpRequest());
  if (dumps.classes) {
    for (const LinkEntry& link : links) requests.push_back(MakeClassDumpRequest(link.index));
  }
  for (const FilterParent& at : dumps.filters) {
    requests.push_back(MakeFilterDumpRequest(at.link->index, at.parent));
  }
  if (requests.size() <= kReadInline) {
    RawDump dump;
    auto request = requests.begin();
    HandDumps(links, dumps, taker,
              [this, &dump, &request](std::optional<uint32_t> ifindex) -> Result<TcObjects> {
                dump.Clear();
                if (auto read = runner_->Run(*request++, dump); !read) return read.error();
                return Decoded(dump, ifindex);
              });
    return;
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
  HandDumps(links, dumps, taker, [&queue](std::optional<uint32_t> ifindex) -> Result<TcObjects> {
    auto dump = queue.Pop();
    if (!dump) return dump.error();
    auto objects = Decoded(dump.value(), ifindex);
    queue.GiveBack(std::move(dump).value());
    return objects;
  });
}

}  // namespace shaperstat::tc
