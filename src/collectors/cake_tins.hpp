#pragma once
// CAKE's per-tin statistics: one sample of each tin field for every tin of a
// cake qdisc, labelled like the qdisc families plus the tin's index and its
// name as `tc -s` prints it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collectors/base_metrics.hpp"
#include "collectors/discipline.hpp"
#include "collectors/metric.hpp"

namespace shaperstat::collectors {

// The tin fields, one row each, in emission order.
std::span<const XstatsField> CakeTinFields();

// The tins of a cake qdisc's statistics nest, in the kernel's order. Nothing
// when the nest or a tin is malformed, or a tin lacks a field.
std::optional<std::vector<XstatsRecord>> ReadCakeTins(std::span<const uint8_t> statistics);

// A tin's name as tc prints it: by the number of tins, which tells the
// diffserv mode (three and four tins have names, every other mode numbers them).
std::string CakeTinName(std::size_t index, std::size_t count);

class CakeTinCollector : public ObjectCollector {
 public:
  static constexpr std::string_view kName = "qdisc_cake_tin";

  CakeTinCollector();
  std::string_view name() const override { return kName; }
  Takes takes() const override { return {ObjectKind::kQdisc, "cake"}; }
  void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const override;

 private:
  std::vector<baseMetrics> metrics_;  // one per tin field
};

}  // namespace shaperstat::collectors
