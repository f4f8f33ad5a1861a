#pragma once
// The Kernel interface over rtnetlink: one route socket per namespace and
// scrape, made inside the namespace once, every dump of the namespace read
// over it.

#include <map>
#include <mutex>
#include <string>

#include "tc/kernel.hpp"
#include "tc/namespace_list.hpp"
#include "tc/netns.hpp"

namespace shaperstat::tc {

class NetlinkKernel final : public Kernel {
 public:
  explicit NetlinkKernel(NamespaceOptions options = {}) : options_(std::move(options)) {}

  Result<NamespaceList> NetNamespaces() override;
  Result<std::unique_ptr<NamespaceConnection>> Connect(const std::string& ns) override;

 private:
  // The namespace file or process to enter for `ns`, as last listed.
  Result<UniqueFd> OpenNamespace(const std::string& ns);

  const NamespaceOptions options_;
  std::mutex mutex_;  // scrapes may overlap
  AttributionCache attributions_;
  std::map<std::string, NamespaceEntry, std::less<>> listed_;
  RouteSockets sockets_;  // outlives no connection: each connection lives within a scrape
};

}  // namespace shaperstat::tc
