#pragma once
// The collector registry: every collector of the program, run one after another
// in registration order, each inside a guard, as one collector of the exposition.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "collectors/metric.hpp"
#include "collectors/reading.hpp"
#include "common/result.hpp"
#include "metrics/model.hpp"

namespace shaperstat::collectors {

class Registry : public metrics::Collector {
 public:
  // Makes the reading of the kernel that one collection walks.
  using SourceFactory = std::function<std::unique_ptr<Source>()>;

  explicit Registry(SourceFactory make_source);

  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Runs every collector in order; a collector that fails is logged as
  // "collector panic recovered: ..." and the next one runs.
  void Collect(metrics::SampleSink& sink) override;

 private:
  SourceFactory make_source_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// Registers the fourteen collectors in their order: build information, the
// eleven disciplines (CBQ to SFQ), classes, qdiscs.
void RegisterAll(Registry& registry);

// The process's one registry, with the fourteen collectors registered in order.
Registry& DefaultRegistry();

// Registers the process's registry with the exposition's registry.
Status RegisterPrometheus(metrics::Registry& registry);

}  // namespace shaperstat::collectors
