#pragma once
// One metric's descriptor and the step that turns a value into a sample.

#include <stdexcept>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "metrics/model.hpp"

namespace shaperstat::collectors {

// Raised when the exposition refuses a sample; it ends the collector's pass for
// this scrape and is caught by the registry's guard. It never leaves this module.
class CollectorFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class baseMetrics {
 public:
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels,
              metrics::MetricType type = metrics::MetricType::kGauge);

  // Emits one sample of the descriptor's type; throws CollectorFault when the sample is refused.
  void collect(metrics::SampleSink& sink, double value,
               const metrics::LabelValues& label_values) const;

  const metrics::Desc& desc() const { return desc_; }

 private:
  metrics::Desc desc_;
  Status desc_status_;  // the descriptor's check, made once
};

}  // namespace shaperstat::collectors
