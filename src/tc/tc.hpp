#pragma once
// Traffic-control access: the links of a namespace and the qdiscs and classes
// of one of its links. Every call opens its own namespace file and netlink
// socket and closes both before it returns.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "tc/netlink.hpp"
#include "tc/netns.hpp"
#include "tc/types.hpp"

namespace shaperstat::tc {

// Opens a bound route socket: in the program's namespace when `netns_fd` is
// empty, else in the namespace it refers to.
using DialFunc = Result<Connection> (*)(std::optional<int> netns_fd);
Result<Connection> DialRoute(std::optional<int> netns_fd);

// A route connection in namespace `ns` ("default": the program's own, never
// opened as a file). Errors: "failed to open netns: <cause>", or the dial's
// error unchanged.
Result<Connection> getConnHelper(const std::string& ns, DialFunc dial,
                                 const std::string& netns_dir = kDefaultNetNsDir);

// A traffic-control connection in namespace `ns`. Errors: "failed to open
// netns: <cause>", "failed to open TC connection: <cause>".
Result<Connection> GetTcConn(const std::string& ns,
                             const std::string& netns_dir = kDefaultNetNsDir);

// Every link of the connection's namespace, loopback included, in the kernel's
// order; links without a name are left out.
Result<Links> DumpLinks(const Connection& conn);

// One qdisc dump (all links of the namespace; `ifindex` is not used) and one
// class dump of link `ifindex`, unfiltered.
using TcDumpFunc = Result<TcObjects> (*)(const Connection& conn, uint32_t ifindex);
Result<TcObjects> DumpQdiscObjects(const Connection& conn, uint32_t ifindex);
Result<TcObjects> DumpClassObjects(const Connection& conn, uint32_t ifindex);

// The objects whose ifindex is `ifindex`, in their order.
TcObjects KeepInterface(TcObjects objects, uint32_t ifindex);

// Runs `dump` on a fresh traffic-control connection in `ns` and keeps the
// objects of link `ifindex`. No partial list on failure.
Result<TcObjects> getTcObjects(uint32_t ifindex, const std::string& ns, TcDumpFunc dump,
                               const std::string& netns_dir = kDefaultNetNsDir);

Result<TcObjects> GetQdiscs(uint32_t ifindex, const std::string& ns,
                            const std::string& netns_dir = kDefaultNetNsDir);
Result<TcObjects> GetClasses(uint32_t ifindex, const std::string& ns,
                             const std::string& netns_dir = kDefaultNetNsDir);

// The links that are no loopback device (IFF_LOOPBACK), in their order.
Links DropLoopback(Links links);

// The links of namespace `ns` without the loopback device (IFF_LOOPBACK).
Result<Links> GetInterfaceInNetNS(const std::string& ns,
                                  const std::string& netns_dir = kDefaultNetNsDir);

}  // namespace shaperstat::tc
