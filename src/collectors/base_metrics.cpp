#include "collectors/base_metrics.hpp"

#include <utility>

namespace shaperstat::collectors {

baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
    : desc_{std::move(name), std::move(help), std::move(labels), metrics::MetricType::kGauge} {}

void baseMetrics::collect(metrics::SampleSink& sink, double value,
                          std::vector<std::string> label_values) const {
  auto sample = metrics::MakeConstSample(desc_, value, std::move(label_values));
  if (!sample) throw CollectorFault(sample.error().message);
  sink.Push(std::move(sample).value());
}

}  // namespace shaperstat::collectors
