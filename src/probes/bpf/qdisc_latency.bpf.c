/* Times each packet from its enqueue at a root qdisc (the qdisc of a transmit
 * queue) to its dequeue, into log2 buckets per namespace, device and handle.
 *
 * The enqueue tracepoint fires only for packets the qdisc took; the dequeue
 * tracepoint fires for every dequeue attempt, with no packet when the qdisc
 * had none to give (skipped), and for a bulk dequeue with the first of the
 * `packets` packets, which are chained by their `next` pointers (followed up
 * to a bound). A packet whose enqueue is not at hand, or was seen at another
 * qdisc, is counted as untimed. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kernel_types.h"
#include "../records.h"

char LICENSE[] SEC("license") = "GPL";

/* The most packets of one bulk dequeue that are followed. */
#define MAX_BULK 64

/* The packets in queues, each in the slot that its address hashes to: a
 * packet enqueued into a slot still held by another one takes it over, and
 * the other's dequeue goes untimed. Slots are plain array cells: no lock, no
 * allocation on the path of every packet. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1); /* set before loading: a power of two */
  __type(key, __u32);
  __type(value, struct in_flight);
} in_flight SEC(".maps");

const volatile __u32 in_flight_mask = 0; /* set before loading: entries - 1 */

/* One cell per CPU through which a pointer becomes a number: the verifier
 * allows no arithmetic on pointers, and a map cell holds only numbers. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} scratch SEC(".maps");

static __always_inline __u64 address_of(const void *p) {
  __u32 zero = 0;
  volatile __u64 *cell = bpf_map_lookup_elem(&scratch, &zero);
  if (!cell) return 0;
  *cell = (__u64)p;
  return *cell;
}

/* Fibonacci hashing of the packet's address onto the slots. */
static __always_inline struct in_flight *slot_of(const struct sk_buff *skb) {
  __u32 index = (__u32)((address_of(skb) * 0x9E3779B97F4A7C15ULL) >> 32) & in_flight_mask;
  return bpf_map_lookup_elem(&in_flight, &index);
}

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, 1); /* set before loading */
  __type(key, struct qdisc_key);
  __type(value, struct qdisc_delays);
} delays SEC(".maps");

/* The tracepoints' arguments are typed by the kernel's BTF: their fields are
 * read directly (the verifier guards each load), far cheaper than a helper
 * call per field. */
static __always_inline struct qdisc_key key_of(struct Qdisc *q) {
  struct net_device *dev = q->dev_queue->dev;
  struct qdisc_key key = {
      .netns = dev->nd_net.net->ns.inum,
      .ifindex = (__u32)dev->ifindex,
      .handle = q->handle,
  };
  return key;
}

static __always_inline struct qdisc_delays *delays_of(struct Qdisc *q) {
  struct qdisc_key key = key_of(q);
  struct qdisc_delays *found = bpf_map_lookup_elem(&delays, &key);
  if (found) return found;
  /* Another CPU may add the key first: then this one takes that entry. */
  static const struct qdisc_delays empty = {};
  bpf_map_update_elem(&delays, &key, &empty, BPF_NOEXIST);
  return bpf_map_lookup_elem(&delays, &key);
}

/* The bucket of a delay: the first k with delay <= 2^(k + lowest) s. */
static __always_inline __u32 bucket_of(__u64 delay_ns) {
  /* delay_ns * 2^-lowest, against 10^9 * 2^k; delays past the highest bound
   * are clamped first, so the product fits. */
  if (delay_ns > (1000000000ULL << 8)) delay_ns = 1000000000ULL << 8;
  const __u64 scaled = delay_ns << -PROBE_LATENCY_LOWEST_LOG2;
  __u32 k = 0;
  for (; k < PROBE_LATENCY_BOUNDS; k++) {
    if (scaled <= (1000000000ULL << k)) break;
  }
  return k;
}

SEC("tp_btf/qdisc_enqueue")
int BPF_PROG(sst_enqueue, struct Qdisc *q, const struct netdev_queue *txq, struct sk_buff *skb) {
  struct in_flight *slot = slot_of(skb);
  if (!slot) return 0;
  slot->packet = (__u64)skb;
  slot->qdisc = (__u64)q;
  slot->enqueued_ns = bpf_ktime_get_ns();
  return 0;
}

SEC("tp_btf/qdisc_dequeue")
int BPF_PROG(sst_dequeue, struct Qdisc *q, const struct netdev_queue *txq, int packets,
             struct sk_buff *skb) {
  if (!skb || packets <= 0) return 0;
  struct qdisc_delays *d = delays_of(q);
  if (!d) return 0;
  const __u64 now = bpf_ktime_get_ns();
  for (int i = 0; i < MAX_BULK && i < packets && skb; i++) {
    struct in_flight *slot = slot_of(skb);
    if (!slot || slot->packet != (__u64)skb || slot->qdisc != (__u64)q) {
      d->untimed[UNTIMED_NO_ENQUEUE] += 1;
    } else {
      const __u64 delay = now > slot->enqueued_ns ? now - slot->enqueued_ns : 0;
      slot->packet = 0;
      d->buckets[bucket_of(delay)] += 1;
      d->sum_ns += delay;
      d->count += 1;
    }
    skb = skb->next;
  }
  return 0;
}
