#pragma once
// The probe of queue delay: times each packet from its enqueue at a root
// qdisc to its dequeue, into log2 buckets per network namespace, device and
// qdisc handle, and counts the packets dequeued that could not be timed.
//
// Memory is bounded: the packets in queues are held in an array of
// kInFlightPackets slots, each found by a hash of the packet's address (a
// packet whose slot another one took over counts as untimed at its
// dequeue), the delays in a per-CPU hash map of at most
// kTimedQdiscs root qdiscs (packets of further qdiscs are not counted).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct qdisc_latency_bpf;

namespace shaperstat::probes {

inline constexpr std::size_t kInFlightPackets = 16384;
inline constexpr std::size_t kTimedQdiscs = 1024;

// Bucket k of kLatencyBuckets holds the delays of at most 2^(k + kLowestLog2)
// seconds (and more than the bucket before); the last holds the rest.
inline constexpr int kLowestLog2 = -20;
inline constexpr std::size_t kLatencyBounds = 24;  // 2^-20 s ... 2^3 s

// Why a packet dequeued was not timed, with the label value of each: its
// enqueue was not seen (it came before the probe, its slot was taken over by
// another packet, or the packet was requeued).
inline constexpr std::array<std::string_view, 1> kUntimedReasons{"missed_enqueue"};

struct QdiscDelays {
  uint64_t netns;  // the namespace's inode
  uint32_t ifindex;
  uint32_t handle;
  std::array<uint64_t, kLatencyBounds + 1> buckets{};  // not cumulative
  uint64_t sum_ns = 0;
  uint64_t count = 0;
  std::array<uint64_t, kUntimedReasons.size()> untimed{};
};

class QdiscLatencyProbe {
 public:
  // Loads and attaches the probe; the error names what the kernel or the
  // process lacks.
  static Result<std::unique_ptr<QdiscLatencyProbe>> Load();

  // The delays so far, summed over the CPUs.
  Result<std::vector<QdiscDelays>> Read() const;

 private:
  struct Destroy {
    void operator()(qdisc_latency_bpf* skeleton) const;
  };
  using Skeleton = std::unique_ptr<qdisc_latency_bpf, Destroy>;
  explicit QdiscLatencyProbe(Skeleton skeleton) : skeleton_(std::move(skeleton)) {}

  Skeleton skeleton_;
};

}  // namespace shaperstat::probes
