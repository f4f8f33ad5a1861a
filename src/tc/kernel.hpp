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
