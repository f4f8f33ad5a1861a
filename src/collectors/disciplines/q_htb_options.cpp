// HTB qdiscs: struct tc_htb_glob, which the kernel sends in TCA_HTB_INIT among
// the options of every htb qdisc. Of it, the count of packets that matched no
// class and went out unshaped (direct_pkts): the first sign of a filter set
// that misses traffic.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"qdiscHtbDirectPackets", "qdisc_htb_direct_packets_total",
     "direct_pkts of struct tc_htb_glob: packets that matched no class and were sent unshaped",
     offsetof(tc_htb_glob, direct_pkts), FieldType::kU32, metrics::MetricType::kCounter},
};
static_assert(FieldsFit(kFields, sizeof(tc_htb_glob)));

std::optional<XstatsRecord> ReadHtbQdiscOptions(const DisciplineTable& table,
                                                const tc::TcObject& object) {
  const auto options = OptionsOf<TCA_HTB_INIT + 1>(object);
  if (!options) return std::nullopt;
  const tc::AttributePayload& init = (*options)[TCA_HTB_INIT];
  if (!init) return std::nullopt;
  return RecordOf(*init, table.record_size);
}

}  // namespace

const DisciplineTable kQdiscHtbOptions{"QdiscHtbOptions",     "htb",   sizeof(tc_htb_glob),
                                       &ReadHtbQdiscOptions,  kFields, ObjectKind::kQdisc,
                                       RecordSource::kOptions};

}  // namespace shaperstat::collectors::disciplines
