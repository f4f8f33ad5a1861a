// FQ-PIE: struct tc_fq_pie_xstats. The drop and mark counts as counters; the
// flow lists' lengths and the memory the queues hold as gauges.

#include <linux/pkt_sched.h>
#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// Maps the fixed statistics record of fq_pie to metrics. The field table says where each number
// lies and whether it is a counter or a gauge, kQdiscFqPie joins that table to the fixed-record
// reader, and kFqPie at the end publishes it under the kind name. Unlike fq_codel's, this record
// has no type word, so the offsets are plain struct offsets and one table is enough.
constexpr auto kCounter = metrics::MetricType::kCounter;
constexpr auto kGauge = metrics::MetricType::kGauge;

// Rows whose value only accumulates are counters and their metric names end in _total; the list
// lengths and the memory can fall again, so they are gauges without that suffix. Keep name and
// type in step when adding a row. The dropped and overlimit rows overlap: a packet refused by a
// full queue counts in both, so adding the two would count it twice.
constexpr XstatsField kFields[] = {
    {"qdiscFqPiePacketsIn", "qdisc_fq_pie_packets_in_total",
     "packets_in of struct tc_fq_pie_xstats: packets enqueued",
     offsetof(tc_fq_pie_xstats, packets_in), FieldType::kU32, kCounter},
    {"qdiscFqPieDropped", "qdisc_fq_pie_dropped_total",
     "dropped of struct tc_fq_pie_xstats: packets dropped, those refused by a full queue included",
     offsetof(tc_fq_pie_xstats, dropped), FieldType::kU32, kCounter},
    {"qdiscFqPieOverlimit", "qdisc_fq_pie_overlimit_total",
     "overlimit of struct tc_fq_pie_xstats: packets refused because the queue was full",
     offsetof(tc_fq_pie_xstats, overlimit), FieldType::kU32, kCounter},
    {"qdiscFqPieOvermemory", "qdisc_fq_pie_overmemory_total",
     "overmemory of struct tc_fq_pie_xstats: packets that arrived while the queues held more "
     "than the memory limit",
     offsetof(tc_fq_pie_xstats, overmemory), FieldType::kU32, kCounter},
    {"qdiscFqPieEcnMark", "qdisc_fq_pie_ecn_mark_total",
     "ecn_mark of struct tc_fq_pie_xstats: packets marked with ECN instead of dropped",
     offsetof(tc_fq_pie_xstats, ecn_mark), FieldType::kU32, kCounter},
    {"qdiscFqPieNewFlowCount", "qdisc_fq_pie_new_flow_count_total",
     "new_flow_count of struct tc_fq_pie_xstats: flows that entered the new-flow list",
     offsetof(tc_fq_pie_xstats, new_flow_count), FieldType::kU32, kCounter},
    {"qdiscFqPieNewFlowsLen", "qdisc_fq_pie_new_flows_len",
     "new_flows_len of struct tc_fq_pie_xstats: flows in the new-flow list",
     offsetof(tc_fq_pie_xstats, new_flows_len), FieldType::kU32, kGauge},
    {"qdiscFqPieOldFlowsLen", "qdisc_fq_pie_old_flows_len",
     "old_flows_len of struct tc_fq_pie_xstats: flows in the old-flow list",
     offsetof(tc_fq_pie_xstats, old_flows_len), FieldType::kU32, kGauge},
    {"qdiscFqPieMemoryUsage", "qdisc_fq_pie_memory_usage_bytes",
     "memory_usage of struct tc_fq_pie_xstats: memory held by the queued packets",
     offsetof(tc_fq_pie_xstats, memory_usage), FieldType::kU32, kGauge},
};
// Nine 32-bit numbers make 36 bytes; memory_usage, the last, starts at 32 and ends at the record
// size.
static_assert(FieldsFit(kFields, sizeof(tc_fq_pie_xstats)));

}  // namespace

// The size is that of the struct in the system header at build time, so a header with a longer
// struct raises it without any edit here.
const DisciplineTable kQdiscFqPie{"QdiscFqPie", sizeof(tc_fq_pie_xstats), &ReadFixedRecord,
                                  kFields};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscFqPie};
}  // namespace

// Classes::kNone goes with the single table above: there is no class table for this kind.
const KindDescriptor kFqPie{"fq_pie", Classes::kNone, kTables};

}  // namespace shaperstat::collectors::disciplines
