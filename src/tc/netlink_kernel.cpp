#include "tc/netlink_kernel.hpp"

#include <utility>

#include "tc/tc.hpp"

namespace shaperstat::tc {

NetlinkKernel::NetlinkKernel(std::string netns_dir) : netns_dir_(std::move(netns_dir)) {}

Result<std::vector<std::string>> NetlinkKernel::NetNamespaces() {
  return GetNetNameSpaceList(netns_dir_);
}

Result<Links> NetlinkKernel::ListLinks(const std::string& ns) {
  auto conn = getConnHelper(ns, DialRoute, netns_dir_);
  if (!conn) {
    return conn.error();
  }
  return DumpLinks(conn.value());
}

Result<TcObjects> NetlinkKernel::DumpQdiscs(const std::string& ns) {
  auto conn = GetTcConn(ns, netns_dir_);
  if (!conn) {
    return conn.error();
  }
  return DumpQdiscObjects(conn.value(), 0);
}

Result<TcObjects> NetlinkKernel::DumpClasses(const std::string& ns, uint32_t ifindex) {
  return GetClasses(ifindex, ns, netns_dir_);
}

}  // namespace shaperstat::tc
