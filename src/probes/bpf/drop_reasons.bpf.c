/* Counts the packets freed as dropped for a reason of the qdisc layer, by
 * network namespace, device and reason. Which reasons those are is decided in
 * user space from the running kernel's BTF and set before the program is
 * loaded. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kernel_types.h"
#include "../records.h"

char LICENSE[] SEC("license") = "GPL";

const volatile __u8 counted_reason[PROBE_DROP_REASONS] = {};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, 1); /* set before loading */
  __type(key, struct drop_key);
  __type(value, __u64);
} drops SEC(".maps");

SEC("tp_btf/kfree_skb")
int BPF_PROG(sst_count_drop, struct sk_buff *skb, void *location, int reason) {
  __u32 index = (__u32)reason;
  /* The bounded index itself, not a copy made again from `reason`, indexes
   * the array: the verifier checks the bound on this register. */
  barrier_var(index);
  if (index >= PROBE_DROP_REASONS || !counted_reason[index]) return 0;
  /* The tracepoint's arguments are typed by the kernel's BTF: their fields
   * are read directly (the verifier guards each load). */
  struct net_device *dev = skb->dev;
  if (!dev) return 0;
  struct drop_key key = {
      .netns = dev->nd_net.net->ns.inum,
      .ifindex = (__u32)dev->ifindex,
      .reason = index,
  };
  __u64 *count = bpf_map_lookup_elem(&drops, &key);
  if (count) {
    *count += 1;
    return 0;
  }
  /* Another CPU may add the key first; the map being full loses the count. */
  __u64 zero = 0;
  bpf_map_update_elem(&drops, &key, &zero, BPF_NOEXIST);
  count = bpf_map_lookup_elem(&drops, &key);
  if (count) *count += 1;
  return 0;
}
