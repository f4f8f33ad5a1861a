// FQ-CoDel: struct tc_fq_codel_xstats, a 32-bit type word followed by either
// the qdisc form (type 0) or the class form (type 1). This is the qdisc form
// (the class form is c_fq_codel.cpp); `old_flows_len` is not exported.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// Describes the qdisc form of the fq_codel record: a field table, its size, and a reader that is
// instantiated for the qdisc type word. The form begins after that word, at byte 4, and every
// offset below builds on this constant.
constexpr std::size_t kForm = offsetof(tc_fq_codel_xstats, qdisc_stats);
// 4 bytes of type word plus 36 of numbers give 40.
constexpr std::size_t kRecordSize = kForm + sizeof(tc_fq_codel_qd_stats);

// Offsets are the form's start plus the place within the form: memory_usage is at 4 + 28 = 32. All
// rows are unsigned 32-bit, like the members they read.
constexpr XstatsField kFields[] = {
    {"qdiscFqCodelCeMark", "qdisc_fq_codel_ce_mark", "fq_codel ce mark xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, ce_mark), FieldType::kU32},
    {"qdiscFqCodelDropOverlimit", "qdisc_fq_codel_drop_overlimit", "fq_codel drop overlimit xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, drop_overlimit), FieldType::kU32},
    {"qdiscFqCodelDropOverMemory", "qdisc_fq_codel_drop_overmemory",
     "fq_codel drop overmemory xstat", kForm + offsetof(tc_fq_codel_qd_stats, drop_overmemory),
     FieldType::kU32},
    {"qdiscFqCodelEcnMark", "qdisc_fq_codel_ecn_mark", "fq_codel ecn mark xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, ecn_mark), FieldType::kU32},
    {"qdiscFqCodelMaxPacket", "qdisc_fq_codel_maxpacket", "fq_codel max packet xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, maxpacket), FieldType::kU32},
    {"qdiscFqCodelMemoryUsage", "qdisc_fq_codel_memory_usage", "fq_codel memory usage xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, memory_usage), FieldType::kU32},
    {"qdiscFqCodelNewFlowsCount", "qdisc_fq_codel_new_flow_count", "fq_codel new flow count xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, new_flow_count), FieldType::kU32},
    {"qdiscFqCodelNewFlowsLen", "qdisc_fq_codel_new_flows_len", "fq_codel new flows len xstat",
     kForm + offsetof(tc_fq_codel_qd_stats, new_flows_len), FieldType::kU32},
};
// drop_overmemory comes last in the form and ends at 36 + 4 = 40, so a record size without kForm
// would be too short for it.
static_assert(FieldsFit(kFields, kRecordSize));

}  // namespace

// The type in the template argument guards the offsets: a class record starts with the same kind
// of word, but its bytes from 4 on mean other things, such as deficit in the place of maxpacket.
const DisciplineTable kQdiscFqCodel{"QdiscFqCodel", "fq_codel", kRecordSize,
                                    &ReadRecordOfType<TCA_FQ_CODEL_XSTATS_QDISC>, kFields};

}  // namespace shaperstat::collectors::disciplines
