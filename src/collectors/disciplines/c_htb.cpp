// HTB classes: struct tc_htb_xstats, which the kernel sends with every htb
// class. The lending counters as counters; the two buckets' fill in seconds of
// transmission at the class's rate and ceil.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// htb_dump_class_stats reports tokens and ctokens in psched ticks
// (PSCHED_NS2TICKS: nanoseconds shifted right by PSCHED_SHIFT, 6).
constexpr double kPschedTickSeconds = 64e-9;

constexpr XstatsField kFields[] = {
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
static_assert(FieldsFit(kFields, sizeof(tc_htb_xstats)));

}  // namespace

const DisciplineTable kClassHtb{"ClassHtb",       "htb",   sizeof(tc_htb_xstats),
                                &ReadFixedRecord, kFields, ObjectKind::kClass};

}  // namespace shaperstat::collectors::disciplines
