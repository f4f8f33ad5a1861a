#pragma once
// Traffic-control access: route connections inside a namespace, the link,
// qdisc and class dumps read over them, and the cuts of those dumps that the
// walk needs (one link's objects, the links without loopback).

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
Result<TcObjects> DumpQdiscObjects(const Connection& conn, uint32_t ifindex);
Result<TcObjects> DumpClassObjects(const Connection& conn, uint32_t ifindex);

// The objects whose ifindex is `ifindex`, in their order.
TcObjects KeepInterface(TcObjects objects, uint32_t ifindex);

// The links that are no loopback device (IFF_LOOPBACK), in their order.
Links DropLoopback(Links links);

}  // namespace shaperstat::tc
