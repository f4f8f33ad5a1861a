#pragma once
// The Kernel interface over rtnetlink: one route socket per namespace and
// scrape, made inside the namespace once, every dump of the namespace read
// over it.

#include <string>

#include "tc/kernel.hpp"
#include "tc/netns.hpp"

namespace shaperstat::tc {

class NetlinkKernel final : public Kernel {
 public:
  explicit NetlinkKernel(std::string netns_dir = kDefaultNetNsDir);

  Result<std::vector<std::string>> NetNamespaces() override;
  Result<std::unique_ptr<NamespaceConnection>> Connect(const std::string& ns) override;

 private:
  std::string netns_dir_;
};

}  // namespace shaperstat::tc
