#include "tc/netlink_kernel.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "tc/decode.hpp"
#include "tc/netlink.hpp"
#include "tc/raw_dumps.hpp"

namespace shaperstat::tc {
namespace {

Result<Connection> Dial(const std::optional<UniqueFd>& netns) {
  auto fd = OpenRouteSocket(netns ? std::optional<int>(netns->get()) : std::nullopt);
  if (!fd) return fd.error();
  return Connection::Bind(std::move(fd).value());
}

// Every dump of one namespace runs on one socket. Besides sparing a socket (and,
// in a named namespace, a setns thread) per dump, this gets whole dumps from
// the kernel: it fills the first message of a dump with one page only until the
// socket has received with a larger buffer, and a class walk that has to
// resume in a second message loses classes (cake skips flows). The link
// listing comes first and warms the socket for the dumps after it.
class NetlinkNamespace final : public NamespaceConnection {
 public:
  NetlinkNamespace(std::optional<UniqueFd> netns, Connection connection)
      : netns_(std::move(netns)), connection_(std::move(connection)) {}

  Result<Links> ListLinks() override { return Dump<LinkEntry>(MakeLinkDumpRequest(), DecodeLink); }

  Result<TcObjects> DumpQdiscs() override {
    return Dump<TcObject>(MakeQdiscDumpRequest(), DecodeTcRecord);
  }

  Result<TcObjects> DumpClasses(uint32_t ifindex) override {
    return OfLink(Dump<TcObject>(MakeClassDumpRequest(ifindex), DecodeTcRecord), ifindex);
  }

  // The kernel builds each part of a dump while the socket is read, so a
  // thread of its own reads the dumps one after another and this one decodes
  // and hands on each as it comes: the taker's work overlaps the kernel's.
  void ReadTc(const Links& links, TcDumps dumps, TcDumpTaker& taker) override {
    std::vector<DumpRequest> requests;
    if (dumps.qdiscs) requests.push_back(MakeQdiscDumpRequest());
    if (dumps.classes) {
      for (const LinkEntry& link : links) requests.push_back(MakeClassDumpRequest(link.index));
    }
    RawDumpQueue queue;
    ReadingThread reading(queue, [this, &requests, &queue] {
      RawDump dump;
      for (const DumpRequest& request : requests) {
        auto read = Read(request, dump);
        if (!queue.Push(read ? Result<RawDump>(std::move(dump)) : read.error(), dump)) return;
      }
      queue.Finish();
    });
    if (dumps.qdiscs) taker.TakeQdiscs(Decoded(queue, std::nullopt));
    if (!dumps.classes) return;
    for (const LinkEntry& link : links) taker.TakeClasses(link, Decoded(queue, link.index));
  }

 private:
  // Runs `read` on a thread of its own; when it goes, the queue is given up
  // (the decoding side may leave early, by an exception) and the thread joined.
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

  // The next queued dump decoded; a class dump keeps only the classes of its link.
  static Result<TcObjects> Decoded(RawDumpQueue& queue, std::optional<uint32_t> ifindex) {
    auto dump = queue.Pop();
    if (!dump) return dump.error();
    auto objects = dump.value().Records<TcObject>(DecodeTcRecord);
    queue.GiveBack(std::move(dump).value());
    return ifindex ? OfLink(std::move(objects), *ifindex) : std::move(objects);
  }

  // A class dump asked for one link may carry others' classes.
  static Result<TcObjects> OfLink(Result<TcObjects> classes, uint32_t ifindex) {
    if (classes) {
      std::erase_if(classes.value(),
                    [ifindex](const TcObject& object) { return object.ifindex != ifindex; });
    }
    return classes;
  }

  Status Read(const DumpRequest& request, DumpSink& sink) {
    if (!connection_) {
      auto dialled = Dial(netns_);
      if (!dialled) return Error::Wrap("failed to open TC connection: ", dialled.error());
      connection_.emplace(std::move(dialled).value());
    }
    auto read = RunDump(connection_->NextChannel(), request, sink);
    // A dump that failed part-way may leave replies unread: the next dump gets
    // a socket of its own.
    if (!read) connection_.reset();
    return read;
  }

  // Decoded as it is read: on the calling thread, nothing to hand on.
  template <class T, class Decode>
  Result<std::vector<T>> Dump(const DumpRequest& request, Decode decode) {
    RecordSink<T, Decode> sink(std::move(decode));
    if (auto read = Read(request, sink); !read) return read.error();
    return sink.TakeRecords();
  }

  std::optional<UniqueFd> netns_;  // kept to make a new socket after a failed dump
  std::optional<Connection> connection_;
};

}  // namespace

NetlinkKernel::NetlinkKernel(std::string netns_dir) : netns_dir_(std::move(netns_dir)) {}

Result<std::vector<std::string>> NetlinkKernel::NetNamespaces() {
  return GetNetNameSpaceList(netns_dir_);
}

Result<std::unique_ptr<NamespaceConnection>> NetlinkKernel::Connect(const std::string& ns) {
  std::optional<UniqueFd> netns;
  if (ns != kDefaultNamespace) {
    auto opened = OpenNetNsFile(netns_dir_, ns);
    if (!opened) return Error::Wrap("failed to open netns: ", opened.error());
    netns.emplace(std::move(opened).value());
  }
  auto connection = Dial(netns);
  if (!connection) return connection.error();
  return std::make_unique<NetlinkNamespace>(std::move(netns), std::move(connection).value());
}

}  // namespace shaperstat::tc
