#pragma once
// The data model of the exposition: descriptors, samples, collectors and the
// registry that gathers them. Nothing here knows about traffic control.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::metrics {

enum class MetricType { kGauge, kCounter };

// One metric's descriptor: name, help text and the names of its variable labels.
// Descriptors are made at start-up and outlive every sample that points at them.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  MetricType type = MetricType::kGauge;
};

// One value with its label values, in the order of the descriptor's label names.
struct Sample {
  const Desc* desc = nullptr;
  std::vector<std::string> label_values;
  double value = 0;
};

// Builds a constant sample. Refuses a label-value count that differs from the
// descriptor's label names and a label value that is not valid UTF-8.
Result<Sample> MakeConstSample(const Desc& desc, double value,
                               std::vector<std::string> label_values);

// Where a collection puts its samples (the "sample queue").
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Push(Sample sample) = 0;
};

// Anything that yields samples on every gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(SampleSink& sink) = 0;
};

// The samples of one metric name after gathering, sorted by label values.
struct MetricFamily {
  const Desc* desc = nullptr;  // name, help, label names and type of the family
  std::vector<Sample> samples;
};

// The registry a scrape gathers from. Collectors are registered at start-up;
// gathering runs every collector in registration order and checks the result.
class Registry {
 public:
  Status Register(std::shared_ptr<Collector> collector);

  // Families sorted by name. Fails when two samples share name and label values,
  // or when one name comes with two help texts, types or label-name sets.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace shaperstat::metrics
