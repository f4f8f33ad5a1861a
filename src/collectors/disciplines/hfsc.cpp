// HFSC: struct tc_hfsc_stats, which the kernel sends with every hfsc class. A
// qdisc object of kind "hfsc" that carries it is exported too. Classes of
// their own.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// Exports one kernel struct twice, through two field tables that differ in names, help and metric
// types but read the same four numbers. Both tables use the fixed-record reader, since the record
// has no type word; what separates them is the kind of object they apply to. The descriptor at the
// end joins them under "hfsc". A change to the layout therefore touches both tables.
constexpr XstatsField kQdiscFields[] = {
    {"qdiscHfscLevel", "qdisc_hfsc_level", "hfsc level xstat", offsetof(tc_hfsc_stats, level),
     FieldType::kU32},
    {"qdiscHfscPeriod", "qdisc_hfsc_period", "hfsc period xstat", offsetof(tc_hfsc_stats, period),
     FieldType::kU32},
    {"qdiscHfscRtWork", "qdisc_hfsc_rtwork", "hfsc rtwork xstat", offsetof(tc_hfsc_stats, rtwork),
     FieldType::kU64},
    {"qdiscHfscWork", "qdisc_hfsc_work", "hfsc work xstat", offsetof(tc_hfsc_stats, work),
     FieldType::kU64},
};
// work and rtwork take 8 bytes each, period and level 4 each: level starts at 20 and ends at 24,
// the whole struct.
static_assert(FieldsFit(kQdiscFields, sizeof(tc_hfsc_stats)));

}  // namespace

const DisciplineTable kQdiscHfsc{"QdiscHfsc", sizeof(tc_hfsc_stats), &ReadFixedRecord,
                                 kQdiscFields};

namespace {

// work and rtwork are 64-bit while period and level are 32-bit; a wrong width would mix
// neighbours, as period at byte 16 is directly followed by level at 20. level gets no counter
// type, because it is a position in the tree and not a running total.
constexpr XstatsField kClassFields[] = {
    {"classHfscWork", "class_hfsc_work_bytes_total",
     "work of struct tc_hfsc_stats: bytes the class has sent (total work)",
     offsetof(tc_hfsc_stats, work), FieldType::kU64, metrics::MetricType::kCounter},
    {"classHfscRtWork", "class_hfsc_rtwork_bytes_total",
     "rtwork of struct tc_hfsc_stats: bytes sent under the class's real-time curve",
     offsetof(tc_hfsc_stats, rtwork), FieldType::kU64, metrics::MetricType::kCounter},
    {"classHfscPeriod", "class_hfsc_periods_total",
     "period of struct tc_hfsc_stats: the class's virtual-time period number, one more for every "
     "backlogged period it starts",
     offsetof(tc_hfsc_stats, period), FieldType::kU32, metrics::MetricType::kCounter},
    {"classHfscLevel", "class_hfsc_level",
     "level of struct tc_hfsc_stats: the class's height in the tree (0 for a leaf)",
     offsetof(tc_hfsc_stats, level), FieldType::kU32},
};
static_assert(FieldsFit(kClassFields, sizeof(tc_hfsc_stats)));

}  // namespace

// ObjectKind::kClass is what sets this table apart from kQdiscHfsc, which has the same size and
// reader.
const DisciplineTable kClassHfsc{"ClassHfsc", sizeof(tc_hfsc_stats), &ReadFixedRecord, kClassFields,
                                 ObjectKind::kClass};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscHfsc, &kClassHfsc};
}  // namespace

// FilterBlocks::kQdiscAndClasses differs from fq_codel's kQdisc: in hfsc, filters can be attached
// to inner classes as well as to the qdisc.
const KindDescriptor kHfsc{"hfsc", Classes::kOwn, kTables, nullptr, FilterBlocks::kQdiscAndClasses};

}  // namespace shaperstat::collectors::disciplines
