#include "collectors/registry.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "collectors/build_info.hpp"
#include "collectors/common_stats.hpp"
#include "collectors/discipline_collector.hpp"
#include "log/log.hpp"
#include "tc/netlink_kernel.hpp"

namespace shaperstat::collectors {

Registry::Registry(SourceFactory make_source) : make_source_(std::move(make_source)) {}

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
  if (metrics.empty()) return;
  auto source = make_source_();
  Scrape scrape{sink, *source};
  for (const auto& metric : metrics) {
    try {
      metric->Collect(scrape);
    } catch (const std::exception& fault) {
      SLOG_WARN("collector panic recovered: {}", fault.what());
    } catch (...) {
      SLOG_WARN("collector panic recovered: {}", "unknown failure");
    }
  }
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

}  // namespace

void RegisterAll(Registry& registry) {
  registry.Register(NewBuildInfo("exporter_build_info", "exporter build info",
                                 {"version", "revision", "branch", "goversion"}));
  for (const DisciplineTable* table : DisciplineTables()) {
    registry.Register(std::make_shared<DisciplineCollector>(*table));
  }
  registry.Register(NewClass());
  registry.Register(NewQdisc());
}

Registry& DefaultRegistry() {
  // The kernel access holds nothing but the netns directory; each collection
  // reads the kernel once, through a reading of its own.
  static tc::NetlinkKernel kernel;
  static Registry registry([] { return std::make_unique<ScrapeReading>(kernel); });
  static const bool registered = (RegisterAll(registry), true);
  (void)registered;
  return registry;
}

Status RegisterPrometheus(metrics::Registry& registry) {
  return registry.Register(std::make_shared<RegistryCollector>(DefaultRegistry()));
}

}  // namespace shaperstat::collectors
