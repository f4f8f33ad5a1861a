#pragma once
// A sample sink that keeps every sample of a collection, in order.

#include <utility>
#include <vector>

#include "metrics/model.hpp"

namespace shaperstat::testing {

struct VectorSink : metrics::SampleSink {
  std::vector<metrics::Sample> samples;
  void Push(metrics::Sample sample) override { samples.push_back(std::move(sample)); }
};

}  // namespace shaperstat::testing
