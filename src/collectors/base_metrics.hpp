#pragma once
// One metric's descriptor and the step that turns a value into a sample.

#include <string>
#include <vector>

#include "metrics/model.hpp"

namespace shaperstat::collectors {

class baseMetrics {
 public:
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels,
              metrics::MetricType type = metrics::MetricType::kGauge);

  // Emits one sample of the descriptor's type. The exposition checks the
  // descriptor when the collector is registered and the label values with
  // the sample.
  void collect(metrics::SampleSink& sink, double value,
               const metrics::LabelValues& label_values) const {
    sink.PushValue(desc_, value, label_values);
  }

  const metrics::Desc& desc() const { return desc_; }

 private:
  metrics::Desc desc_;
};

// Describes the descriptors of a collector's metrics.
void DescribeEach(const std::vector<baseMetrics>& all, std::vector<const metrics::Desc*>& descs);

}  // namespace shaperstat::collectors
