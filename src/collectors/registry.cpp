#include "collectors/registry.hpp"

#include <mutex>
#include <utility>

#include "collectors/build_info.hpp"
#include "collectors/cake_tins.hpp"
#include "collectors/common_stats.hpp"
#include "collectors/discipline_collector.hpp"
#include "collectors/guard.hpp"
#include "collectors/walk.hpp"
#include "tc/netlink_kernel.hpp"

namespace shaperstat::collectors {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(metrics::SampleSink& sink) {
  const auto metrics = GetMetrics();
  ScrapeHealth health(failures_);
  Walk walk(sink, health, filters_);
  for (const auto& metric : metrics) {
    const std::size_t slot = health.AddCollector(metric->name());
    const auto start = ScrapeHealth::Clock::now();
    if (!RunGuarded([&] { metric->Collect(sink); })) {
      health.Count(WalkFailure::kCollectorPanic);
      health.CollectorFailed(slot);
    }
    health.AddCollectorTime(slot, ScrapeHealth::Clock::now() - start);
    if (const auto* objects = dynamic_cast<const ObjectCollector*>(metric.get())) {
      walk.Add(*objects, slot);
    }
  }
  if (!walk.empty()) walk.Run(kernel_);
  health.Collect(sink);
}

namespace {

// Collection adapter handed to the exposition: the registry lives for the
// whole process, so it is shared without ownership.
class RegistryCollector : public metrics::Collector {
 public:
  explicit RegistryCollector(Registry& registry) : registry_(registry) {}
  void Collect(metrics::SampleSink& sink) override { registry_.Collect(sink); }

 private:
  Registry& registry_;
};

// The process's one registry, made by the first call.
Registry& DefaultRegistry(const Selection& selection) {
  // The kernel access holds nothing but the netns directory.
  static tc::NetlinkKernel kernel;
  static Registry registry(kernel, selection.filters);
  static const bool registered = (RegisterAll(registry, selection), true);
  (void)registered;
  return registry;
}

}  // namespace

void RegisterAll(Registry& registry, const Selection& selection) {
  registry.Register(NewBuildInfo("exporter_build_info", "exporter build info",
                                 {"version", "revision", "branch", "goversion"}));
  for (const DisciplineTable* table : DisciplineTables()) {
    if (!selection.On(CollectorName(table->collector))) continue;
    registry.Register(std::make_shared<DisciplineCollector>(*table));
  }
  if (selection.On(CakeTinCollector::kName)) {
    registry.Register(std::make_shared<CakeTinCollector>());
  }
  if (selection.On(CollectorName(ClassTable().collector))) registry.Register(NewClass());
  if (selection.On(CollectorName(QdiscTable().collector))) registry.Register(NewQdisc());
}

Status RegisterPrometheus(metrics::Registry& registry, const Selection& selection) {
  return registry.Register(std::make_shared<RegistryCollector>(DefaultRegistry(selection)));
}

}  // namespace shaperstat::collectors
