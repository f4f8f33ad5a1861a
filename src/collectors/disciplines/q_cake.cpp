// CAKE: the qdisc's own figures among the attributes of its statistics nest
// (TCA_CAKE_STATS_*, sent in TCA_STATS2's TCA_STATS_APP). The per-tin
// attributes of TCA_CAKE_STATS_TIN_STATS are read by the tin collector.

#include <linux/pkt_sched.h>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

// Exports the qdisc-wide figures of CAKE, which arrive as separate netlink attributes and not as
// one C struct. The record is therefore laid out by attribute number: AttributeSlot turns a number
// into an offset, the attribute reader is paired with that layout, and the field table picks out
// the slots it wants. No offsetof appears, because there is no kernel struct to measure. All
// fields are declared kU64, although the kernel sends most of these attributes, the memory and
// size figures among them, as 32-bit numbers.
constexpr XstatsField kFields[] = {
    {"qdiscCakeCapacityEstimate", "qdisc_cake_capacity_estimate_bytes_per_second",
     "TCA_CAKE_STATS_CAPACITY_ESTIMATE64: the shaper's estimate of the link's capacity, in bytes "
     "per second",
     AttributeSlot(TCA_CAKE_STATS_CAPACITY_ESTIMATE64), FieldType::kU64},
    {"qdiscCakeMemoryLimit", "qdisc_cake_memory_limit_bytes",
     "TCA_CAKE_STATS_MEMORY_LIMIT: the most memory the queues may hold, in bytes",
     AttributeSlot(TCA_CAKE_STATS_MEMORY_LIMIT), FieldType::kU64},
    {"qdiscCakeMemoryUsed", "qdisc_cake_memory_used_bytes",
     "TCA_CAKE_STATS_MEMORY_USED: the most memory the queues have held, in bytes",
     AttributeSlot(TCA_CAKE_STATS_MEMORY_USED), FieldType::kU64},
    {"qdiscCakeAvgNetworkHeaderOffset", "qdisc_cake_average_network_header_offset_bytes",
     "TCA_CAKE_STATS_AVG_NETOFF: the average offset of the network header in a packet, in bytes",
     AttributeSlot(TCA_CAKE_STATS_AVG_NETOFF), FieldType::kU64},
    {"qdiscCakeMinNetworkSize", "qdisc_cake_min_network_size_bytes",
     "TCA_CAKE_STATS_MIN_NETLEN: the smallest packet seen at the network layer, in bytes",
     AttributeSlot(TCA_CAKE_STATS_MIN_NETLEN), FieldType::kU64},
    {"qdiscCakeMaxNetworkSize", "qdisc_cake_max_network_size_bytes",
     "TCA_CAKE_STATS_MAX_NETLEN: the largest packet seen at the network layer, in bytes",
     AttributeSlot(TCA_CAKE_STATS_MAX_NETLEN), FieldType::kU64},
    {"qdiscCakeMinAdjustedSize", "qdisc_cake_min_adjusted_size_bytes",
     "TCA_CAKE_STATS_MIN_ADJLEN: the smallest packet seen with the configured overhead added, in "
     "bytes",
     AttributeSlot(TCA_CAKE_STATS_MIN_ADJLEN), FieldType::kU64},
    {"qdiscCakeMaxAdjustedSize", "qdisc_cake_max_adjusted_size_bytes",
     "TCA_CAKE_STATS_MAX_ADJLEN: the largest packet seen with the configured overhead added, in "
     "bytes",
     AttributeSlot(TCA_CAKE_STATS_MAX_ADJLEN), FieldType::kU64},
};
// One slot past the highest attribute number, so the record has room for a slot for every number
// up to TCA_CAKE_STATS_MAX, those that no row uses included. It grows with the system header.
constexpr std::size_t kRecordSize = AttributeSlot(TCA_CAKE_STATS_MAX + 1);
static_assert(FieldsFit(kFields, kRecordSize));

}  // namespace

// This table must keep ReadAttributeRecord: a reader that takes the payload as a plain struct
// would find attribute headers where the slots are expected.
const DisciplineTable kQdiscCake{"QdiscCake", "cake", kRecordSize, &ReadAttributeRecord, kFields};

}  // namespace shaperstat::collectors::disciplines
