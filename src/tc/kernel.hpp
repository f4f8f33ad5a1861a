#pragma once
// The kernel reads that one scrape is made of. Each call is one read of the
// kernel with its own sockets; nothing is kept between calls.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tc/types.hpp"

namespace shaperstat::tc {

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Sorted entries of the netns directory, then "default".
  virtual Result<std::vector<std::string>> NetNamespaces() = 0;
  // Every link of the namespace (loopback included), in the kernel's order.
  virtual Result<Links> ListLinks(const std::string& ns) = 0;
  // One RTM_GETQDISC dump: the qdiscs of every interface of the namespace.
  virtual Result<TcObjects> DumpQdiscs(const std::string& ns) = 0;
  // One RTM_GETTCLASS dump for each interface, in order, over one connection:
  // one result per interface. Fails as a whole when no connection can be had.
  virtual Result<std::vector<Result<TcObjects>>> DumpClasses(
      const std::string& ns, std::span<const uint32_t> ifindexes) = 0;
};

}  // namespace shaperstat::tc
