#pragma once
// The kernel reads that one scrape is made of: the namespaces to visit, and per
// namespace one connection that lists its links and dumps its qdiscs and the
// classes of each link. Nothing is kept between scrapes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tc/types.hpp"

namespace shaperstat::tc {

// Takes a namespace's traffic-control dumps in the order they were asked for.
class TcDumpTaker {
 public:
  virtual ~TcDumpTaker() = default;
  virtual void TakeQdiscs(Result<TcObjects> qdiscs) = 0;
  virtual void TakeClasses(const LinkEntry& link, Result<TcObjects> classes) = 0;
};

// Which dumps ReadTc asks for.
struct TcDumps {
  bool qdiscs = true;
  bool classes = true;
};

// One namespace's reads for one scrape, all over one connection made inside the
// namespace; closed when it goes.
class NamespaceConnection {
 public:
  virtual ~NamespaceConnection() = default;

  // Every link of the namespace (loopback included), in the kernel's order.
  virtual Result<Links> ListLinks() = 0;
  // One RTM_GETQDISC dump: the qdiscs of every link of the namespace.
  virtual Result<TcObjects> DumpQdiscs() = 0;
  // One RTM_GETTCLASS dump: the classes of one link.
  virtual Result<TcObjects> DumpClasses(uint32_t ifindex) = 0;

  // The qdisc dump, then the class dump of each of `links`, as `dumps` asks,
  // each handed to `taker` in that order. A connection may read the next
  // dumps while the taker works on one; this one reads each when it is due.
  virtual void ReadTc(const Links& links, TcDumps dumps, TcDumpTaker& taker) {
    if (dumps.qdiscs) taker.TakeQdiscs(DumpQdiscs());
    if (!dumps.classes) return;
    for (const LinkEntry& link : links) taker.TakeClasses(link, DumpClasses(link.index));
  }
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Sorted entries of the netns directory, then "default".
  virtual Result<std::vector<std::string>> NetNamespaces() = 0;
  // The connection of namespace `ns` ("default": the program's own). Errors:
  // "failed to open netns: <cause>", or the socket's own error.
  virtual Result<std::unique_ptr<NamespaceConnection>> Connect(const std::string& ns) = 0;
};

}  // namespace shaperstat::tc
