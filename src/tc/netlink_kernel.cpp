#include "tc/netlink_kernel.hpp"

#include <optional>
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

Result<std::vector<Result<TcObjects>>> NetlinkKernel::DumpClasses(
    const std::string& ns, std::span<const uint32_t> ifindexes) {
  std::optional<Connection> conn;
  std::vector<Result<TcObjects>> dumps;
  dumps.reserve(ifindexes.size());
  for (uint32_t ifindex : ifindexes) {
    if (!conn) {
      auto opened = GetTcConn(ns, netns_dir_);
      if (!opened) return opened.error();
      conn.emplace(std::move(opened).value());
    }
    auto dump = DumpClassObjects(*conn, ifindex);
    if (dump) {
      dumps.emplace_back(KeepInterface(std::move(dump).value(), ifindex));
    } else {
      // A dump that failed part-way may leave replies unread: the next link
      // gets a connection of its own.
      dumps.emplace_back(dump.error());
      conn.reset();
    }
  }
  return dumps;
}

}  // namespace shaperstat::tc
