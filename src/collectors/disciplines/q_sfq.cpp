// SFQ: struct tc_sfq_xstats. The kernel sends it with sfq classes (one per
// flow slot); a qdisc object of kind "sfq" that carries it is exported here.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"qdiscSfqAllot", "qdisc_sfq_allot", "SFQ allot xstat", offsetof(tc_sfq_xstats, allot),
     FieldType::kS32},
};
static_assert(FieldsFit(kFields, sizeof(tc_sfq_xstats)));

}  // namespace

const DisciplineTable kQdiscSfq{"QdiscSfq", "sfq", sizeof(tc_sfq_xstats), &ReadFixedRecord,
                                kFields};

}  // namespace shaperstat::collectors::disciplines
