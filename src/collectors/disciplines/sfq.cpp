// SFQ: struct tc_sfq_xstats, which the kernel sends with each flow slot that
// holds packets (one class per active flow); a qdisc object of kind "sfq" that
// carries it is exported too. Its classes are its flows.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kQdiscFields[] = {
    {"qdiscSfqAllot", "qdisc_sfq_allot", "SFQ allot xstat", offsetof(tc_sfq_xstats, allot),
     FieldType::kS32},
};
static_assert(FieldsFit(kQdiscFields, sizeof(tc_sfq_xstats)));

}  // namespace

const DisciplineTable kQdiscSfq{"QdiscSfq", sizeof(tc_sfq_xstats), &ReadFixedRecord, kQdiscFields};

namespace {

constexpr XstatsField kClassFields[] = {
    {"classSfqAllot", "class_sfq_allot_bytes",
     "allot of struct tc_sfq_xstats: bytes the flow may still send in this round (negative when "
     "overspent)",
     offsetof(tc_sfq_xstats, allot), FieldType::kS32},
};
static_assert(FieldsFit(kClassFields, sizeof(tc_sfq_xstats)));

}  // namespace

const DisciplineTable kClassSfq{"ClassSfq", sizeof(tc_sfq_xstats), &ReadFixedRecord, kClassFields,
                                ObjectKind::kClass};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscSfq, &kClassSfq};
}  // namespace

const KindDescriptor kSfq{"sfq", Classes::kFlows, kTables, nullptr, FilterBlocks::kQdisc};

}  // namespace shaperstat::collectors::disciplines
