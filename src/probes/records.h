/* The layout of the probes' map keys and values, shared by the BPF programs
 * and the readers in user space. */
#pragma once

#include <linux/types.h>

/* The drop reasons that the enumeration can hold below this are the ones the
 * programs can be told to count. */
#define PROBE_DROP_REASONS 256

/* Where a packet was dropped, and why. */
struct drop_key {
  __u32 netns; /* the network namespace's inode */
  __u32 ifindex;
  __u32 reason; /* enum skb_drop_reason */
  __u32 pad;
};

/* Latency buckets: bucket k (0..PROBE_LATENCY_BUCKETS-2) counts delays of at
 * most 2^(k + PROBE_LATENCY_LOWEST_LOG2) seconds and more than the bucket
 * before; the last counts the delays beyond the highest bound. */
#define PROBE_LATENCY_LOWEST_LOG2 (-20)
#define PROBE_LATENCY_BOUNDS 24
#define PROBE_LATENCY_BUCKETS (PROBE_LATENCY_BOUNDS + 1)

/* A root qdisc: where its device is, and its handle. */
struct qdisc_key {
  __u32 netns;
  __u32 ifindex;
  __u32 handle;
  __u32 pad;
};

/* Why a packet dequeued was not timed. */
enum untimed_reason {
  UNTIMED_NO_ENQUEUE = 0, /* its enqueue was not seen: before the probe, slot taken, requeued */
  UNTIMED_REASONS = 1,
};

/* The delays of one root qdisc's packets (one per CPU in the map). */
struct qdisc_delays {
  __u64 buckets[PROBE_LATENCY_BUCKETS];
  __u64 sum_ns;
  __u64 count;
  __u64 untimed[UNTIMED_REASONS];
};

/* A packet in a queue (its address; 0: none): when it was enqueued, and where. */
struct in_flight {
  __u64 enqueued_ns;
  __u64 qdisc;
  __u64 packet;
};
