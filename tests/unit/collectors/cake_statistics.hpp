#pragma once
// CAKE's statistics nest as the kernel writes it (cake_dump_stats): the
// qdisc's attributes, then TCA_CAKE_STATS_TIN_STATS with one nest per tin,
// numbered from 1. Every value is distinct: attribute type plus a base that
// differs per tin, above 2^32 for the 64-bit attributes so that a read of the
// wrong width shows.

#include <linux/netlink.h>
#include <linux/pkt_sched.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tc/types.hpp"

namespace shaperstat::collectors::cake_nest {

using Bytes = tc::Bytes;

inline Bytes Attribute(uint16_t type, const Bytes& payload) {
  const nlattr header{static_cast<uint16_t>(NLA_HDRLEN + payload.size()), type};
  Bytes bytes(NLA_HDRLEN);
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.resize(NLA_ALIGN(bytes.size()), 0);
  return bytes;
}

template <typename T>
Bytes Number(uint16_t type, T value) {
  Bytes payload(sizeof(T));
  std::memcpy(payload.data(), &value, sizeof(T));
  return Attribute(type, payload);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

constexpr uint64_t kWide = uint64_t{1} << 33;

// The value of a 32-bit or a 64-bit attribute of a tin (tin 0 for the qdisc's).
constexpr uint64_t Value32(uint16_t type, std::size_t tin) { return 1000 * (tin + 1) + type; }
constexpr uint64_t Value64(uint16_t type, std::size_t tin) { return kWide + Value32(type, tin); }

inline Bytes QdiscAttributes() {
  Bytes bytes = Number<uint64_t>(TCA_CAKE_STATS_CAPACITY_ESTIMATE64,
                                 Value64(TCA_CAKE_STATS_CAPACITY_ESTIMATE64, 0));
  for (uint16_t type :
       {TCA_CAKE_STATS_MEMORY_LIMIT, TCA_CAKE_STATS_MEMORY_USED, TCA_CAKE_STATS_AVG_NETOFF,
        TCA_CAKE_STATS_MAX_NETLEN, TCA_CAKE_STATS_MAX_ADJLEN, TCA_CAKE_STATS_MIN_NETLEN,
        TCA_CAKE_STATS_MIN_ADJLEN}) {
    const Bytes attribute = Number<uint32_t>(type, static_cast<uint32_t>(Value32(type, 0)));
    bytes.insert(bytes.end(), attribute.begin(), attribute.end());
  }
  return bytes;
}

// The attributes of one tin, in the kernel's order and widths; `except` is
// left out.
inline Bytes TinAttributes(std::size_t tin, uint16_t except = 0) {
  Bytes bytes;
  for (uint16_t type : {TCA_CAKE_TIN_STATS_THRESHOLD_RATE64, TCA_CAKE_TIN_STATS_SENT_BYTES64}) {
    if (type == except) continue;
    const Bytes attribute = Number<uint64_t>(type, Value64(type, tin));
    bytes.insert(bytes.end(), attribute.begin(), attribute.end());
  }
  for (uint16_t type : {TCA_CAKE_TIN_STATS_BACKLOG_BYTES, TCA_CAKE_TIN_STATS_TARGET_US,
                        TCA_CAKE_TIN_STATS_INTERVAL_US, TCA_CAKE_TIN_STATS_SENT_PACKETS,
                        TCA_CAKE_TIN_STATS_DROPPED_PACKETS, TCA_CAKE_TIN_STATS_ECN_MARKED_PACKETS,
                        TCA_CAKE_TIN_STATS_ACKS_DROPPED_PACKETS, TCA_CAKE_TIN_STATS_PEAK_DELAY_US,
                        TCA_CAKE_TIN_STATS_AVG_DELAY_US, TCA_CAKE_TIN_STATS_BASE_DELAY_US,
                        TCA_CAKE_TIN_STATS_WAY_INDIRECT_HITS, TCA_CAKE_TIN_STATS_WAY_MISSES,
                        TCA_CAKE_TIN_STATS_WAY_COLLISIONS, TCA_CAKE_TIN_STATS_SPARSE_FLOWS,
                        TCA_CAKE_TIN_STATS_BULK_FLOWS, TCA_CAKE_TIN_STATS_UNRESPONSIVE_FLOWS,
                        TCA_CAKE_TIN_STATS_MAX_SKBLEN, TCA_CAKE_TIN_STATS_FLOW_QUANTUM}) {
    if (type == except) continue;
    const Bytes attribute = Number<uint32_t>(type, static_cast<uint32_t>(Value32(type, tin)));
    bytes.insert(bytes.end(), attribute.begin(), attribute.end());
  }
  return bytes;
}

inline Bytes TinNest(const Bytes& tins) { return Attribute(TCA_CAKE_STATS_TIN_STATS, tins); }

// The whole nest of a qdisc with `count` tins.
inline Bytes Statistics(std::size_t count) {
  Bytes tins;
  for (std::size_t tin = 0; tin < count; ++tin) {
    const Bytes nest = Attribute(static_cast<uint16_t>(tin + 1), TinAttributes(tin));
    tins.insert(tins.end(), nest.begin(), nest.end());
  }
  return Concat({QdiscAttributes(), TinNest(tins)});
}

}  // namespace shaperstat::collectors::cake_nest
