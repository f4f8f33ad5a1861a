// HTB: struct tc_htb_xstats, which the kernel sends with every htb class (the
// lending counters as counters; the two buckets' fill in seconds of
// transmission at the class's rate and ceil); a qdisc object of kind "htb"
// that carries it is exported too (`tokens` is not). From the options: of the
// qdisc's struct tc_htb_glob (TCA_HTB_INIT), the count of packets that matched
// no class and went out unshaped (direct_pkts), the first sign of a filter set
// that misses traffic; of each class's struct tc_htb_opt (TCA_HTB_PARMS, with
// TCA_HTB_RATE64 and TCA_HTB_CEIL64 for a rate or ceil that does not fit 32
// bits), the rates and the two bucket sizes in bytes.

#include <linux/pkt_sched.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kQdiscFields[] = {
    {"qdiscHtbBorrows", "qdisc_htb_borrows", "HTB borrows xstat", offsetof(tc_htb_xstats, borrows),
     FieldType::kU32},
    {"qdiscHtbCtokens", "qdisc_htb_ctokens", "HTB ctokens xstat", offsetof(tc_htb_xstats, ctokens),
     FieldType::kS32},
    {"qdiscHtbGiants", "qdisc_htb_giants", "HTB giants xstat", offsetof(tc_htb_xstats, giants),
     FieldType::kU32},
    {"qdiscHtbLends", "qdisc_htb_lends", "HTB lends xstat", offsetof(tc_htb_xstats, lends),
     FieldType::kU32},
};
static_assert(FieldsFit(kQdiscFields, sizeof(tc_htb_xstats)));

}  // namespace

const DisciplineTable kQdiscHtb{"QdiscHtb", sizeof(tc_htb_xstats), &ReadFixedRecord, kQdiscFields};

namespace {

constexpr XstatsField kQdiscOptionsFields[] = {
    {"qdiscHtbDirectPackets", "qdisc_htb_direct_packets_total",
     "direct_pkts of struct tc_htb_glob: packets that matched no class and were sent unshaped",
     offsetof(tc_htb_glob, direct_pkts), FieldType::kU32, metrics::MetricType::kCounter},
};
static_assert(FieldsFit(kQdiscOptionsFields, sizeof(tc_htb_glob)));

std::optional<XstatsRecord> ReadHtbQdiscOptions(const DisciplineTable& table,
                                                const tc::TcObject& object) {
  const auto options = OptionsOf<TCA_HTB_INIT + 1>(object);
  if (!options) return std::nullopt;
  const tc::AttributePayload& init = (*options)[TCA_HTB_INIT];
  if (!init) return std::nullopt;
  return RecordOf(*init, table.record_size);
}

}  // namespace

const DisciplineTable kQdiscHtbOptions{"QdiscHtbOptions",    sizeof(tc_htb_glob),
                                       &ReadHtbQdiscOptions, kQdiscOptionsFields,
                                       ObjectKind::kQdisc,   RecordSource::kOptions};

namespace {

// htb_dump_class_stats reports tokens and ctokens in psched ticks
// (PSCHED_NS2TICKS: nanoseconds shifted right by PSCHED_SHIFT, 6).
constexpr double kPschedTickSeconds = 64e-9;

constexpr XstatsField kClassFields[] = {
    {"classHtbLends", "class_htb_lends_total",
     "lends of struct tc_htb_xstats: packets paid from the class's own rate, its own or a "
     "descendant's",
     offsetof(tc_htb_xstats, lends), FieldType::kU32, metrics::MetricType::kCounter},
    {"classHtbBorrows", "class_htb_borrows_total",
     "borrows of struct tc_htb_xstats: packets the class sent on tokens borrowed from an ancestor",
     offsetof(tc_htb_xstats, borrows), FieldType::kU32, metrics::MetricType::kCounter},
    {"classHtbGiants", "class_htb_giants_total",
     "giants of struct tc_htb_xstats: packets larger than the class's MTU",
     offsetof(tc_htb_xstats, giants), FieldType::kU32, metrics::MetricType::kCounter},
    {"classHtbTokens", "class_htb_tokens_seconds",
     "tokens of struct tc_htb_xstats: the rate bucket's fill, in seconds of transmission at the "
     "rate (negative when overdrawn)",
     offsetof(tc_htb_xstats, tokens), FieldType::kS32, metrics::MetricType::kGauge,
     kPschedTickSeconds},
    {"classHtbCtokens", "class_htb_ctokens_seconds",
     "ctokens of struct tc_htb_xstats: the ceil bucket's fill, in seconds of transmission at the "
     "ceil (negative when overdrawn)",
     offsetof(tc_htb_xstats, ctokens), FieldType::kS32, metrics::MetricType::kGauge,
     kPschedTickSeconds},
};
static_assert(FieldsFit(kClassFields, sizeof(tc_htb_xstats)));

}  // namespace

const DisciplineTable kClassHtb{"ClassHtb", sizeof(tc_htb_xstats), &ReadFixedRecord, kClassFields,
                                ObjectKind::kClass};

namespace {

struct HtbClassConfig {
  uint64_t rate;  // bytes per second
  uint64_t ceil;
  uint64_t burst;  // bytes
  uint64_t cburst;
};

constexpr XstatsField kClassOptionsFields[] = {
    {"classHtbRate", "class_htb_rate_bytes_per_second",
     "rate of struct tc_htb_opt (TCA_HTB_RATE64 where sent): the rate guaranteed to the class",
     offsetof(HtbClassConfig, rate), FieldType::kU64},
    {"classHtbCeil", "class_htb_ceil_bytes_per_second",
     "ceil of struct tc_htb_opt (TCA_HTB_CEIL64 where sent): the most the class may send, "
     "borrowing included",
     offsetof(HtbClassConfig, ceil), FieldType::kU64},
    {"classHtbBurst", "class_htb_burst_bytes",
     "buffer of struct tc_htb_opt as bytes at the rate: the size of the rate bucket",
     offsetof(HtbClassConfig, burst), FieldType::kU64},
    {"classHtbCburst", "class_htb_cburst_bytes",
     "cbuffer of struct tc_htb_opt as bytes at the ceil: the size of the ceil bucket",
     offsetof(HtbClassConfig, cburst), FieldType::kU64},
};
static_assert(FieldsFit(kClassOptionsFields, sizeof(HtbClassConfig)));

std::optional<XstatsRecord> ReadHtbClassOptions(const DisciplineTable& table,
                                                const tc::TcObject& object) {
  const auto options = OptionsOf<TCA_HTB_CEIL64 + 1>(object);
  if (!options) return std::nullopt;
  const tc::AttributePayload& parms = (*options)[TCA_HTB_PARMS];
  if (!parms || parms->size() < sizeof(tc_htb_opt)) return std::nullopt;
  tc_htb_opt opt{};
  std::memcpy(&opt, parms->data(), sizeof(opt));
  HtbClassConfig config{opt.rate.rate, opt.ceil.rate, 0, 0};
  if (!Read64BitNumber((*options)[TCA_HTB_RATE64], config.rate) ||
      !Read64BitNumber((*options)[TCA_HTB_CEIL64], config.ceil)) {
    return std::nullopt;
  }
  config.burst = BucketBytes(config.rate, opt.buffer);
  config.cburst = BucketBytes(config.ceil, opt.cbuffer);
  return RecordOf({reinterpret_cast<const uint8_t*>(&config), sizeof(config)}, table.record_size);
}

}  // namespace

const DisciplineTable kClassHtbOptions{"ClassHtbOptions",    sizeof(HtbClassConfig),
                                       &ReadHtbClassOptions, kClassOptionsFields,
                                       ObjectKind::kClass,   RecordSource::kOptions};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscHtb, &kQdiscHtbOptions, &kClassHtb,
                                              &kClassHtbOptions};
}  // namespace

const KindDescriptor kHtb{"htb", Classes::kOwn, kTables, nullptr, FilterBlocks::kQdiscAndClasses};

}  // namespace shaperstat::collectors::disciplines
