#pragma once
// The collector registry: every collector of the program, as one collector of
// the exposition. On each scrape it runs the collectors in registration order,
// each inside a guard, and walks the kernel once for all the collectors of
// traffic-control objects.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "collectors/metric.hpp"
#include "collectors/scrape_health.hpp"
#include "collectors/selection.hpp"
#include "collectors/walk.hpp"
#include "common/result.hpp"
#include "metrics/model.hpp"
#include "tc/kernel.hpp"

namespace shaperstat::collectors {

class Registry : public metrics::Collector {
 public:
  // `kernel` is read on every scrape and must outlive the registry; the walk
  // reads only what `filters` admit.
  explicit Registry(tc::Kernel& kernel, WalkFilters filters = {})
      : kernel_(kernel), filters_(std::move(filters)) {}

  // The collectors in registration order, and the walk's routes to those
  // that take objects, built as they register.
  struct Snapshot {
    std::vector<std::shared_ptr<const collectors::Collector>> collectors;
    std::vector<const Metric*> metrics;  // by position in collectors; null for object collectors
    Routes routes;
  };

  void Register(std::shared_ptr<const Metric> metric);
  void Register(std::shared_ptr<const ObjectCollector> collector);
  void Register(std::shared_ptr<const NamespaceCollector> collector);
  std::shared_ptr<const Snapshot> GetMetrics() const;

  // The descriptors of every collector and of the scrape's health samples.
  void Describe(std::vector<const metrics::Desc*>& descs) const override;
  // Runs every collector in order, then the walk for those that take
  // traffic-control objects; a collector that fails is logged as "collector
  // panic recovered: ..." and the others go on. Ends with the scrape's health
  // samples (scrape_health.hpp).
  void Collect(metrics::SampleSink& sink) override;

 private:
  // Adds a collector, with its route when it takes objects or namespaces.
  void Append(std::shared_ptr<const collectors::Collector> collector, const Metric* metric,
              const std::function<void(Routes&, std::size_t)>& route);

  tc::Kernel& kernel_;
  WalkFailureCounts failures_;  // of every scrape since start-up
  const WalkFilters filters_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<const Snapshot>();
};

// Registers every collector that `selection` leaves on, in its order: build
// information, one per discipline (disciplines/list.hpp), classes, qdiscs.
void RegisterAll(Registry& registry, const Selection& selection = {});

// The process's one registry, made by the first call with `selection` and
// holding every collector it leaves on.
Registry& ProcessRegistry(const Selection& selection);

// Registers the process's one registry with the exposition's registry. Called
// once.
Status RegisterPrometheus(metrics::Registry& registry, const Selection& selection);

}  // namespace shaperstat::collectors
