#pragma once
// The kernel reads that one scrape is made of: the namespaces to visit, and per
// namespace one connection that lists its links and reads its traffic-control
// dumps. Nothing is kept between scrapes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "tc/namespace_list.hpp"
#include "tc/types.hpp"

namespace shaperstat::tc {

struct DumpRequest;
class DumpSink;

// Takes a namespace's traffic-control dumps in the order they were asked for.
class TcDumpTaker {
 public:
  virtual ~TcDumpTaker() = default;
  virtual void TakeQdiscs(Result<TcObjects> qdiscs) = 0;
  virtual void TakeClasses(const LinkEntry& link, Result<TcObjects> classes) = 0;
  virtual void TakeFilters(const LinkEntry& link, uint32_t parent, Result<TcObjects> filters) = 0;
};

// Where filters hang: a link (of the links given to ReadTc) and a qdisc,
// class or hook of it.
struct FilterParent {
  const LinkEntry* link;
  uint32_t parent;
};

// Which dumps ReadTc asks for.
struct TcDumps {
  bool qdiscs = true;
  bool classes = true;
  std::vector<FilterParent> filters = {};
};

// Where the dumps of one namespace run: sends one dump request and hands every
// reply message of the dump to the sink (RunDump over the namespace's route
// socket).
class DumpRunner {
 public:
  virtual ~DumpRunner() = default;
  virtual Status Run(const DumpRequest& request, DumpSink& sink) = 0;
};

// One namespace's reads for one scrape, every dump over its runner; closed
// when it goes.
class NamespaceConnection {
 public:
  explicit NamespaceConnection(std::unique_ptr<DumpRunner> runner) : runner_(std::move(runner)) {}

  // Every link of the namespace (loopback included), in the kernel's order.
  Result<Links> ListLinks();

  // One RTM_GETQDISC dump (the qdiscs of every link of the namespace), then
  // one RTM_GETTCLASS dump per link of `links` (its classes), then one
  // RTM_GETTFILTER dump per filter parent, as `dumps` asks, each handed to
  // `taker` in that order. Beyond a few dumps, a thread of its own
  // runs them one after another while this one decodes and hands on each as
  // it comes: the taker's work overlaps the kernel's.
  void ReadTc(const Links& links, TcDumps dumps, TcDumpTaker& taker);

  // Up to this many dumps are read on the calling thread, each handed on
  // before the next is asked for: a thread costs more to start than the
  // overlap of a few small dumps saves.
  static constexpr std::size_t kReadInline = 64;

 private:
  std::unique_ptr<DumpRunner> runner_;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // The namespaces to read (namespace_list.hpp): sorted entries of the netns
  // directory, then "default", then those further folders and processes add.
  virtual Result<NamespaceList> NetNamespaces() = 0;
  // The connection of namespace `ns` ("default": the program's own). Errors:
  // "failed to open netns: <cause>", or the socket's own error.
  virtual Result<std::unique_ptr<NamespaceConnection>> Connect(const std::string& ns) = 0;
};

}  // namespace shaperstat::tc
