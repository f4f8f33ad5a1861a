// HFSC: struct tc_hfsc_stats. The kernel sends it with hfsc classes; a qdisc
// object of kind "hfsc" that carries it is exported here.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"qdiscHfscLevel", "qdisc_hfsc_level", "hfsc level xstat", offsetof(tc_hfsc_stats, level),
     FieldType::kU32},
    {"qdiscHfscPeriod", "qdisc_hfsc_period", "hfsc period xstat", offsetof(tc_hfsc_stats, period),
     FieldType::kU32},
    {"qdiscHfscRtWork", "qdisc_hfsc_rtwork", "hfsc rtwork xstat", offsetof(tc_hfsc_stats, rtwork),
     FieldType::kU64},
    {"qdiscHfscWork", "qdisc_hfsc_work", "hfsc work xstat", offsetof(tc_hfsc_stats, work),
     FieldType::kU64},
};
static_assert(FieldsFit(kFields, sizeof(tc_hfsc_stats)));

}  // namespace

const DisciplineTable kQdiscHfsc{"QdiscHfsc", "hfsc", sizeof(tc_hfsc_stats), &ReadFixedRecord,
                                 kFields};

}  // namespace shaperstat::collectors::disciplines
