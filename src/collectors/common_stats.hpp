#pragma once
// The statistics every qdisc and every class has: counters, queue figures and
// rate estimates. One collector reads qdiscs, one reads classes; they differ
// only in the table below.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/base_metrics.hpp"
#include "collectors/metric.hpp"

namespace shaperstat::collectors {

enum class CommonStat {
  kBytes,
  kPackets,
  kDrops,
  kOverlimits,
  kBps,
  kPps,
  kQlen,
  kBacklog,
  kRequeues
};
inline constexpr std::size_t kCommonStatCount = static_cast<std::size_t>(CommonStat::kRequeues) + 1;

// Whether the statistic counts up while the object lives, rather than stands
// at a level. (The established families of the counters are typed gauge.)
constexpr bool CountsUp(CommonStat stat) {
  return stat == CommonStat::kBytes || stat == CommonStat::kPackets || stat == CommonStat::kDrops ||
         stat == CommonStat::kOverlimits || stat == CommonStat::kRequeues;
}

struct CommonRow {
  std::string_view member;
  std::string_view name;
  std::string_view help;
  CommonStat stat;
};

struct CommonStatsTable {
  std::string_view collector;  // Qdisc or Class
  std::string_view noun;       // qdisc or class, for the debug line
  ObjectKind objects;
  std::span<const CommonRow> rows;  // members in their order
  // The order in which the six counters and queue figures are emitted.
  std::array<CommonStat, 6> counter_order;
};

const CommonStatsTable& QdiscTable();
const CommonStatsTable& ClassTable();

class CommonStatsCollector : public ObjectCollector {
 public:
  explicit CommonStatsCollector(const CommonStatsTable& table);
  std::string_view name() const override { return name_; }
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    DescribeEach(metrics_, descs);
  }
  Takes takes() const override { return {table_.objects, {}}; }
  void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const override;

 private:
  const baseMetrics& metric(CommonStat stat) const;

  const CommonStatsTable& table_;
  std::string name_;
  std::vector<baseMetrics> metrics_;                    // in row order
  std::array<std::size_t, kCommonStatCount> row_of_{};  // CommonStat -> index in metrics_
};

std::shared_ptr<ObjectCollector> NewQdisc();
std::shared_ptr<ObjectCollector> NewClass();

}  // namespace shaperstat::collectors
