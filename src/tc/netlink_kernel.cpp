#include "tc/netlink_kernel.hpp"

#include <optional>
#include <utility>

#include "tc/netlink.hpp"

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
class SocketDumps final : public DumpRunner {
 public:
  SocketDumps(std::optional<UniqueFd> netns, Connection connection)
      : netns_(std::move(netns)), connection_(std::move(connection)) {}

  Status Run(const DumpRequest& request, DumpSink& sink) override {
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

 private:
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
  return std::make_unique<NamespaceConnection>(
      std::make_unique<SocketDumps>(std::move(netns), std::move(connection).value()));
}

}  // namespace shaperstat::tc
