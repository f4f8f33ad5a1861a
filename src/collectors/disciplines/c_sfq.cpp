// SFQ classes: struct tc_sfq_xstats, which the kernel sends with each flow
// slot that holds packets (one class per active flow).

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"classSfqAllot", "class_sfq_allot_bytes",
     "allot of struct tc_sfq_xstats: bytes the flow may still send in this round (negative when "
     "overspent)",
     offsetof(tc_sfq_xstats, allot), FieldType::kS32},
};
static_assert(FieldsFit(kFields, sizeof(tc_sfq_xstats)));

}  // namespace

const DisciplineTable kClassSfq{"ClassSfq",       "sfq",   sizeof(tc_sfq_xstats),
                                &ReadFixedRecord, kFields, ObjectKind::kClass};

}  // namespace shaperstat::collectors::disciplines
