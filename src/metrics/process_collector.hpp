#pragma once
// The standard process collector: CPU time, memory, file descriptors and start
// time of this process, read from /proc and the resource limits.

#include <array>
#include <string>

#include "metrics/model.hpp"

namespace shaperstat::metrics {

class ProcessCollector : public Collector {
 public:
  // Reads the process's files under `proc_root` ("/proc" on a live system); a
  // file that cannot be read leaves its samples out.
  explicit ProcessCollector(std::string proc_root = "/proc");

  void Describe(std::vector<const Desc*>& descs) const override { DescribeEach(descs_, descs); }
  void Collect(SampleSink& sink) override;

  enum Figure {
    kCpuSeconds,
    kOpenFds,
    kMaxFds,
    kVirtualMemory,
    kVirtualMemoryMax,
    kResidentMemory,
    kStartTime,
    kFigureCount
  };

 private:
  std::string proc_root_;
  std::array<Desc, kFigureCount> descs_;
};

}  // namespace shaperstat::metrics
