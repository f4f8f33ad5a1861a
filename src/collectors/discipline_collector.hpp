#pragma once
// The one collector of records: reads any of a kind's tables, for the qdiscs,
// classes, filters or actions of that kind.

#include <string>
#include <string_view>
#include <vector>

#include "collectors/base_metrics.hpp"
#include "collectors/discipline.hpp"
#include "collectors/metric.hpp"

namespace shaperstat::collectors {

class DisciplineCollector : public ObjectCollector {
 public:
  DisciplineCollector(std::string_view kind, const DisciplineTable& table);
  Takes takes() const override { return {table_.objects, kind_}; }
  std::string_view name() const override { return name_; }
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    DescribeEach(metrics_, descs);
  }
  void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const override;

 private:
  std::string_view kind_;
  const DisciplineTable& table_;
  std::string name_;
  std::vector<baseMetrics> metrics_;  // one per field, in emission order
};

}  // namespace shaperstat::collectors
