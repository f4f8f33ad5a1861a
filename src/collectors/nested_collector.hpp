#pragma once
// The collector of a kind's nested records (cake's tins): one sample of each
// field for every record of a qdisc, labelled like the qdisc families plus the
// record's index and name.

#include <string>
#include <string_view>
#include <vector>

#include "collectors/base_metrics.hpp"
#include "collectors/kind.hpp"
#include "collectors/metric.hpp"

namespace shaperstat::collectors {

class NestedCollector : public ObjectCollector {
 public:
  NestedCollector(const KindDescriptor& kind, const NestedTable& table);
  std::string_view name() const override { return name_; }
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    DescribeEach(metrics_, descs);
  }
  Takes takes() const override { return {ObjectKind::kQdisc, kind_.kind}; }
  void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const override;

 private:
  const KindDescriptor& kind_;
  const NestedTable& table_;
  std::string name_;
  std::vector<baseMetrics> metrics_;  // one per field
};

}  // namespace shaperstat::collectors
