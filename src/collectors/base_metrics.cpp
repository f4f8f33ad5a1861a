#include "collectors/base_metrics.hpp"

#include <utility>

#include "metrics/checks.hpp"

namespace shaperstat::collectors {

baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels,
                         metrics::MetricType type)
    : desc_{std::move(name), std::move(help), std::move(labels), type},
      desc_status_(metrics::CheckDesc(desc_)) {}

void baseMetrics::collect(metrics::SampleSink& sink, double value,
                          const metrics::LabelValues& label_values) const {
  if (!desc_status_) throw CollectorFault(desc_status_.error().message);
  if (auto checked = metrics::CheckLabelValues(desc_, label_values); !checked) {
    throw CollectorFault(checked.error().message);
  }
  sink.PushValue(desc_, value, label_values);
}

}  // namespace shaperstat::collectors
