#pragma once
// The one collector of extended statistics: reads any discipline's table.

#include <memory>
#include <vector>

#include "collectors/base_metrics.hpp"
#include "collectors/discipline.hpp"
#include "collectors/metric.hpp"
#include "collectors/walk.hpp"

namespace shaperstat::collectors {

class DisciplineCollector : public Metric {
 public:
  explicit DisciplineCollector(const DisciplineTable& table);
  void Collect(Scrape& scrape) override;

  const DisciplineTable& table() const { return table_; }

 private:
  void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const;

  const DisciplineTable& table_;
  std::vector<baseMetrics> metrics_;  // one per field, in emission order
};

}  // namespace shaperstat::collectors
