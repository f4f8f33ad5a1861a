// HHF (heavy-hitter filter): struct tc_hhf_xstats.

#include <linux/pkt_sched.h>
#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// Maps the fixed statistics record of hhf to four metrics, passing from the field table through
// kQdiscHhf to the descriptor that carries the kind name. The record has no type word, so offsets
// are those of the struct itself.
constexpr auto kCounter = metrics::MetricType::kCounter;

// Three rows are running totals; hh_cur_count alone can fall, as flows stop being heavy hitters,
// so it is a gauge and its name lacks _total.
constexpr XstatsField kFields[] = {
    {"qdiscHhfDropOverlimit", "qdisc_hhf_drop_overlimit_total",
     "drop_overlimit of struct tc_hhf_xstats: packets dropped because the queue was full",
     offsetof(tc_hhf_xstats, drop_overlimit), FieldType::kU32, kCounter},
    {"qdiscHhfHhOverlimit", "qdisc_hhf_hh_overlimit_total",
     "hh_overlimit of struct tc_hhf_xstats: times the table of heavy hitters was full",
     offsetof(tc_hhf_xstats, hh_overlimit), FieldType::kU32, kCounter},
    {"qdiscHhfHhTotCount", "qdisc_hhf_hh_tot_count_total",
     "hh_tot_count of struct tc_hhf_xstats: flows caught as heavy hitters",
     offsetof(tc_hhf_xstats, hh_tot_count), FieldType::kU32, kCounter},
    {"qdiscHhfHhCurCount", "qdisc_hhf_hh_cur_count",
     "hh_cur_count of struct tc_hhf_xstats: flows now held as heavy hitters",
     offsetof(tc_hhf_xstats, hh_cur_count), FieldType::kU32, metrics::MetricType::kGauge},
};
// Four 32-bit numbers: hh_cur_count starts at 12 and ends at 16, the size of the struct.
static_assert(FieldsFit(kFields, sizeof(tc_hhf_xstats)));

}  // namespace

const DisciplineTable kQdiscHhf{"QdiscHhf", sizeof(tc_hhf_xstats), &ReadFixedRecord, kFields};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscHhf};
}  // namespace

const KindDescriptor kHhf{"hhf", Classes::kOwn, kTables};

}  // namespace shaperstat::collectors::disciplines
