// FQ-CoDel: struct tc_fq_codel_xstats, a 32-bit type word followed by either
// the qdisc form (type 0; `old_flows_len` is not exported) or the class form
// (type 1), which the kernel sends with each flow that holds packets or state.
// Delays come in microseconds (codel_time_to_us). Its classes are its flows.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// Describes the extra statistics of fq_codel to the exporter purely as data: two field tables, one
// for each form of the record, and a descriptor that ties both to the kind name. Each table pairs
// a reader chosen by type word with offsets that are valid for that form alone, so reader, offsets
// and record size have to change together. Offsets count from the start of the whole record, type
// word included, which puts the form at byte 4.
constexpr std::size_t kQdiscForm = offsetof(tc_fq_codel_xstats, qdisc_stats);
// The type word and nine 32-bit numbers: 4 + 36 = 40 bytes.
constexpr std::size_t kQdiscRecordSize = kQdiscForm + sizeof(tc_fq_codel_qd_stats);

// Each offset needs kQdiscForm added. ce_mark lies at byte 24 of the form and so at byte 28 of the
// record; without the addition, byte 24 would yield old_flows_len instead. The rows need not
// follow the order of the struct, since each carries its own offset.
constexpr XstatsField kQdiscFields[] = {
    {"qdiscFqCodelCeMark", "qdisc_fq_codel_ce_mark", "fq_codel ce mark xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, ce_mark), FieldType::kU32},
    {"qdiscFqCodelDropOverlimit", "qdisc_fq_codel_drop_overlimit", "fq_codel drop overlimit xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, drop_overlimit), FieldType::kU32},
    {"qdiscFqCodelDropOverMemory", "qdisc_fq_codel_drop_overmemory",
     "fq_codel drop overmemory xstat", kQdiscForm + offsetof(tc_fq_codel_qd_stats, drop_overmemory),
     FieldType::kU32},
    {"qdiscFqCodelEcnMark", "qdisc_fq_codel_ecn_mark", "fq_codel ecn mark xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, ecn_mark), FieldType::kU32},
    {"qdiscFqCodelMaxPacket", "qdisc_fq_codel_maxpacket", "fq_codel max packet xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, maxpacket), FieldType::kU32},
    {"qdiscFqCodelMemoryUsage", "qdisc_fq_codel_memory_usage", "fq_codel memory usage xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, memory_usage), FieldType::kU32},
    {"qdiscFqCodelNewFlowsCount", "qdisc_fq_codel_new_flow_count", "fq_codel new flow count xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, new_flow_count), FieldType::kU32},
    {"qdiscFqCodelNewFlowsLen", "qdisc_fq_codel_new_flows_len", "fq_codel new flows len xstat",
     kQdiscForm + offsetof(tc_fq_codel_qd_stats, new_flows_len), FieldType::kU32},
};
// The last number of the form, drop_overmemory, starts at 4 + 32 = 36 and ends exactly at the
// record size of 40.
static_assert(FieldsFit(kQdiscFields, kQdiscRecordSize));

}  // namespace

const DisciplineTable kQdiscFqCodel{"QdiscFqCodel", kQdiscRecordSize,
                                    &ReadRecordOfType<TCA_FQ_CODEL_XSTATS_QDISC>, kQdiscFields};

namespace {

// The two forms share a union, so this is also byte 4: the offset cannot tell them apart, only the
// type word can.
constexpr std::size_t kClassForm = offsetof(tc_fq_codel_xstats, class_stats);
// 4 + 24 = 28 bytes. sizeof(tc_fq_codel_xstats) would give 40, because the larger qdisc form sets
// the size of the union.
constexpr std::size_t kClassRecordSize = kClassForm + sizeof(tc_fq_codel_cl_stats);
constexpr double kMicroseconds = 1e-6;

// deficit and drop_next can fall below zero and must stay kS32: a drop_next of -2500 microseconds
// stands for -0.0025 s, but read as unsigned it would be 4294964796. The two delays name their
// metric type explicitly because the scale comes after it in the row.
constexpr XstatsField kClassFields[] = {
    {"classFqCodelDeficit", "class_fq_codel_deficit_bytes",
     "deficit of struct tc_fq_codel_cl_stats: the flow's byte credit in this round",
     kClassForm + offsetof(tc_fq_codel_cl_stats, deficit), FieldType::kS32},
    {"classFqCodelLdelay", "class_fq_codel_ldelay_seconds",
     "ldelay of struct tc_fq_codel_cl_stats: time in queue of the flow's last dequeued packet",
     kClassForm + offsetof(tc_fq_codel_cl_stats, ldelay), FieldType::kU32,
     metrics::MetricType::kGauge, kMicroseconds},
    {"classFqCodelCount", "class_fq_codel_count",
     "count of struct tc_fq_codel_cl_stats: CoDel's drop count of the flow's current dropping "
     "state",
     kClassForm + offsetof(tc_fq_codel_cl_stats, count), FieldType::kU32},
    {"classFqCodelLastCount", "class_fq_codel_lastcount",
     "lastcount of struct tc_fq_codel_cl_stats: the drop count when the flow last left dropping",
     kClassForm + offsetof(tc_fq_codel_cl_stats, lastcount), FieldType::kU32},
    {"classFqCodelDropping", "class_fq_codel_dropping",
     "dropping of struct tc_fq_codel_cl_stats: 1 while CoDel is dropping from the flow",
     kClassForm + offsetof(tc_fq_codel_cl_stats, dropping), FieldType::kU32},
    {"classFqCodelDropNext", "class_fq_codel_drop_next_seconds",
     "drop_next of struct tc_fq_codel_cl_stats: time until the flow's next drop (negative when "
     "past)",
     kClassForm + offsetof(tc_fq_codel_cl_stats, drop_next), FieldType::kS32,
     metrics::MetricType::kGauge, kMicroseconds},
};
static_assert(FieldsFit(kClassFields, kClassRecordSize));

}  // namespace

// The type argument must match kClassFields: the same bytes under the qdisc type would be
// maxpacket where this table expects deficit.
const DisciplineTable kClassFqCodel{"ClassFqCodel", kClassRecordSize,
                                    &ReadRecordOfType<TCA_FQ_CODEL_XSTATS_CLASS>, kClassFields,
                                    ObjectKind::kClass};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscFqCodel, &kClassFqCodel};
}  // namespace

// The nullptr only fills the fourth place, so that the filter setting after it can be given.
const KindDescriptor kFqCodel{"fq_codel", Classes::kFlows, kTables, nullptr, FilterBlocks::kQdisc};

}  // namespace shaperstat::collectors::disciplines
