#pragma once
// Records of the kernel's traffic-control layer as the dumps return them.

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shaperstat::tc {

// One network interface of a namespace.
struct LinkEntry {
  uint32_t index = 0;
  std::string name;
  uint32_t flags = 0;  // ifi_flags (IFF_LOOPBACK marks the loopback device)
};

// struct tc_stats, as carried in TCA_STATS.
struct TcStats {
  uint64_t bytes = 0;
  uint32_t packets = 0;
  uint32_t drops = 0;
  uint32_t overlimits = 0;
  uint32_t bps = 0;
  uint32_t pps = 0;
  uint32_t qlen = 0;
  uint32_t backlog = 0;
};

// The counters of TCA_STATS2: TCA_STATS_BASIC and TCA_STATS_QUEUE, plus the
// 64-bit packet count TCA_STATS_PKT64 where the kernel sends it (Linux 5.5+).
// A nested attribute that is missing leaves its fields at 0 and its flag
// false: the kernel sends neither for a class of a discipline that keeps no
// statistics of its own (tbf, red), and no TCA_STATS_BASIC for a flow class
// (sfq, fq_codel, cake).
struct TcStats2 {
  uint64_t bytes = 0;
  uint32_t packets = 0;
  uint32_t qlen = 0;
  uint32_t backlog = 0;
  uint32_t drops = 0;
  uint32_t requeues = 0;
  uint32_t overlimits = 0;
  std::optional<uint64_t> packets64;
  bool has_basic = false;  // TCA_STATS_BASIC was sent
  bool has_queue = false;  // TCA_STATS_QUEUE was sent
};

// Raw attribute payloads. The options and extended statistics of the common
// disciplines fit in the object itself, so a dump of thousands of objects does
// not make (and later free) two small allocations for each.
using Bytes = boost::container::small_vector<uint8_t, 64>;

// One qdisc or class. The five header words are struct tcmsg read as 32-bit words.
struct TcObject {
  uint32_t family = 0;
  uint32_t ifindex = 0;
  uint32_t handle = 0;
  uint32_t parent = 0;
  uint32_t info = 0;
  std::string kind;
  std::optional<TcStats> stats;
  std::optional<TcStats2> stats2;
  // The discipline's own statistics: the raw TCA_XSTATS payload, or for a kind
  // that sends them only inside TCA_STATS2 (cake), its TCA_STATS_APP payload.
  std::optional<Bytes> xstats;
  Bytes options;       // raw TCA_OPTIONS payload (nested attributes)
  uint32_t chain = 0;  // TCA_CHAIN: the filter chain a filter belongs to
};

// One action of a filter's action list, as the kernel dumps it.
struct TcAction {
  std::string kind;               // TCA_ACT_KIND
  std::optional<TcStats2> stats;  // TCA_ACT_STATS
  std::optional<uint32_t> index;  // TCA_ACT_INDEX, where the kernel sends it
  Bytes options;                  // raw TCA_ACT_OPTIONS payload
};
using TcActions = std::vector<TcAction>;

using Links = std::vector<LinkEntry>;

// The links in the order of their names: the order in which a scrape reads
// their class dumps.
inline Links InNameOrder(Links links) {
  std::sort(links.begin(), links.end(),
            [](const LinkEntry& a, const LinkEntry& b) { return a.name < b.name; });
  return links;
}
using TcObjects = std::vector<TcObject>;

}  // namespace shaperstat::tc
