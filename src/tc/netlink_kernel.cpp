#include "tc/netlink_kernel.hpp"

#include <optional>
#include <utility>

#include "tc/netlink.hpp"
#include "tc/processes.hpp"

namespace shaperstat::tc {
namespace {

Result<Connection> Dial(RouteSockets& sockets, const std::optional<UniqueFd>& netns) {
  auto fd = sockets.Open(netns ? std::optional<int>(netns->get()) : std::nullopt);
  if (!fd) return fd.error();
  return Connection::Bind(std::move(fd).value());
}

// Every dump of one namespace runs on one socket. Besides sparing a socket (and,
// in a named namespace, a setns thread) per dump, this gets whole dumps from
// the kernel: it fills the first message of a dump with one page only until the
// socket has received with a larger buffer, and a class walk that has to
// resume in a second message loses classes (cake skips flows). The link
// listing comes first and warms the socket for the dumps after it.
class SocketDumps final : public DumpRunner {
 public:
  SocketDumps(RouteSockets& sockets, std::optional<UniqueFd> netns, Connection connection)
      : sockets_(sockets), netns_(std::move(netns)), connection_(std::move(connection)) {}

  Status Run(const DumpRequest& request, DumpSink& sink) override {
    if (!connection_) {
      auto dialled = Dial(sockets_, netns_);
      if (!dialled) return Error::Wrap("failed to open TC connection: ", dialled.error());
      connection_.emplace(std::move(dialled).value());
    }
    auto read = RunDump(connection_->NextChannel(), request, sink);
    // A dump that failed part-way may leave replies unread: the next dump gets
    // a socket of its own.
    if (!read) connection_.reset();
    return read;
  }

 private:
  RouteSockets& sockets_;
  std::optional<UniqueFd> netns_;  // kept to make a new socket after a failed dump
  std::optional<Connection> connection_;
};

}  // namespace

Result<NamespaceList> NetlinkKernel::NetNamespaces() {
  std::lock_guard lock(mutex_);
  auto list = ListNamespaces(options_, attributions_);
  if (!list) return list.error();
  // A scrape under way that listed the same names still finds them.
  listed_.clear();
  for (const NamespaceEntry& entry : list.value().entries) listed_.emplace(entry.name, entry);
  return list;
}

Result<UniqueFd> NetlinkKernel::OpenNamespace(const std::string& ns) {
  NamespaceEntry entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = listed_.find(ns);
    if (it != listed_.end()) entry = it->second;
  }
  if (entry.pid != 0) return OpenProcessNamespace(options_.proc, entry.pid, entry.inode);
  return OpenNetNsFile(entry.dir.empty() ? options_.dir : entry.dir, ns);
}

Result<std::unique_ptr<NamespaceConnection>> NetlinkKernel::Connect(const std::string& ns) {
  std::optional<UniqueFd> netns;
  if (ns != kDefaultNamespace) {
    auto opened = OpenNamespace(ns);
    if (!opened) return Error::Wrap("failed to open netns: ", opened.error());
    netns.emplace(std::move(opened).value());
  }
  auto connection = Dial(sockets_, netns);
  if (!connection) return connection.error();
  return std::make_unique<NamespaceConnection>(
      std::make_unique<SocketDumps>(sockets_, std::move(netns), std::move(connection).value()));
}

}  // namespace shaperstat::tc
