#pragma once
// The collector interface of the program's own collectors.

#include "collectors/reading.hpp"
#include "metrics/model.hpp"

namespace shaperstat::collectors {

// What one collection hands every collector: the sample queue and this
// scrape's reading of the kernel.
struct Scrape {
  metrics::SampleSink& sink;
  Source& source;
};

class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(Scrape& scrape) = 0;
};

}  // namespace shaperstat::collectors
