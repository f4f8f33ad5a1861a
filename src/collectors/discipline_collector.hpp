#pragma once
// The one collector of extended statistics: reads any discipline's table, for
// the qdiscs or classes of that table's kind.

#include <string>
#include <string_view>
#include <vector>

#include "collectors/base_metrics.hpp"
#include "collectors/discipline.hpp"
#include "collectors/metric.hpp"

namespace shaperstat::collectors {

class DisciplineCollector : public ObjectCollector {
 public:
  explicit DisciplineCollector(const DisciplineTable& table);
  Takes takes() const override { return {table_.objects, table_.kind}; }
  std::string_view name() const override { return name_; }
  void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const override;

 private:
  const DisciplineTable& table_;
  std::string name_;
  std::vector<baseMetrics> metrics_;  // one per field, in emission order
};

}  // namespace shaperstat::collectors
