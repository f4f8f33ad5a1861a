#include "collectors/base_metrics.hpp"

#include <utility>

#include "metrics/checks.hpp"

namespace shaperstat::collectors {

baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
    : desc_{std::move(name), std::move(help), std::move(labels), metrics::MetricType::kGauge},
      desc_status_(metrics::CheckDesc(desc_)) {}

void baseMetrics::collect(metrics::SampleSink& sink, double value,
                          const metrics::LabelValues& label_values) const {
  if (!desc_status_) throw CollectorFault(desc_status_.error().message);
  auto sample = metrics::MakeSampleOfCheckedDesc(desc_, value, label_values);
  if (!sample) throw CollectorFault(sample.error().message);
  sink.Push(std::move(sample).value());
}

}  // namespace shaperstat::collectors
