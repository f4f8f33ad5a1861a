#pragma once
// The run-time collector of this C++ process: its thread count and the figures
// of the C library's heap.

#include <array>
#include <string>

#include "metrics/model.hpp"

namespace shaperstat::metrics {

class RuntimeCollector : public Collector {
 public:
  // Reads the process's status under `proc_root` ("/proc" on a live system).
  explicit RuntimeCollector(std::string proc_root = "/proc");

  void Describe(std::vector<const Desc*>& descs) const override { DescribeEach(descs_, descs); }
  void Collect(SampleSink& sink) override;

  enum Figure { kThreads, kHeapInUse, kHeapFree, kHeapMmapped, kHeapArena, kFigureCount };

 private:
  std::string proc_root_;
  std::array<Desc, kFigureCount> descs_;
};

}  // namespace shaperstat::metrics
