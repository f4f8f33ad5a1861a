#pragma once
// The Kernel interface over rtnetlink: one fresh connection per call, closed
// before the call returns.

#include <string>

#include "tc/kernel.hpp"
#include "tc/netns.hpp"

namespace shaperstat::tc {

class NetlinkKernel final : public Kernel {
 public:
  explicit NetlinkKernel(std::string netns_dir = kDefaultNetNsDir);

  Result<std::vector<std::string>> NetNamespaces() override;
  Result<Links> ListLinks(const std::string& ns) override;
  Result<TcObjects> DumpQdiscs(const std::string& ns) override;
  Result<std::vector<Result<TcObjects>>> DumpClasses(const std::string& ns,
                                                     std::span<const uint32_t> ifindexes) override;

 private:
  std::string netns_dir_;
};

}  // namespace shaperstat::tc
