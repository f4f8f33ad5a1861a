/*
 * Brings up a BPF program set that times packets through root qdiscs and turns its per-CPU
 * counters into one record per qdisc. Load checks the kernel, then opens, sizes, loads and
 * attaches the skeleton in that order, and hands it to an object that owns it; Read sums what the
 * attached programs have counted in the delays map.
 */
#include "probes/qdisc_latency.hpp"

#include "probes/probe.hpp"
#include "probes/qdisc_latency.skel.h"
#include "probes/records.h"

namespace shaperstat::probes {
namespace {

constexpr std::string_view kProbe = "qdisc_latency";
constexpr std::array kTracepoints{Tracepoint{"qdisc", "qdisc_enqueue", "Linux 5.14"},
                                  Tracepoint{"qdisc", "qdisc_dequeue", "Linux 4.16"}};

// Read indexes the C arrays of qdisc_delays with the sizes of the C++ arrays, so a bound or reason
// added on one side alone must stop the build.
static_assert(PROBE_LATENCY_LOWEST_LOG2 == kLowestLog2 && PROBE_LATENCY_BOUNDS == kLatencyBounds);
static_assert(UNTIMED_NO_ENQUEUE == 0 && UNTIMED_REASONS == kUntimedReasons.size());
static_assert((kInFlightPackets & (kInFlightPackets - 1)) == 0, "slots are found by a mask");

}  // namespace

void QdiscLatencyProbe::Destroy::operator()(qdisc_latency_bpf* skeleton) const {
  qdisc_latency_bpf__destroy(skeleton);
}

Result<std::unique_ptr<QdiscLatencyProbe>> QdiscLatencyProbe::Load() {
  if (auto btf = CheckKernel(kProbe, kTracepoints); !btf) return btf.error();
  Skeleton skeleton(qdisc_latency_bpf__open());
  if (!skeleton) return StepError(kProbe, "open", -errno);
  for (const auto& [map, entries] : {std::pair{skeleton->maps.in_flight, kInFlightPackets},
                                     std::pair{skeleton->maps.delays, kTimedQdiscs}}) {
    if (const int sized = bpf_map__set_max_entries(map, entries); sized != 0) {
      return StepError(kProbe, "size", sized);
    }
  }
  // Read-only data is frozen by the load, so the mask has to be written between open and load,
  // like the map sizes above. With 16384 slots it is 16383 (0x3FFF).
  skeleton->rodata->in_flight_mask = kInFlightPackets - 1;
  if (const int loaded = qdisc_latency_bpf__load(skeleton.get()); loaded != 0) {
    return StepError(kProbe, "load", loaded);
  }
  if (const int attached = qdisc_latency_bpf__attach(skeleton.get()); attached != 0) {
    return StepError(kProbe, "attach", attached);
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<QdiscLatencyProbe>(new QdiscLatencyProbe(std::move(skeleton)));
}

Result<std::vector<QdiscDelays>> QdiscLatencyProbe::Read() const {
  std::vector<QdiscDelays> all;
  auto read = ReadPerCpu<qdisc_key, qdisc_delays>(
      skeleton_->maps.delays, [&](const qdisc_key& key, std::span<const qdisc_delays> per_cpu) {
        QdiscDelays sum{key.netns, key.ifindex, key.handle};
        for (const qdisc_delays& cpu : per_cpu) {
          for (std::size_t k = 0; k < sum.buckets.size(); ++k) sum.buckets[k] += cpu.buckets[k];
          for (std::size_t r = 0; r < sum.untimed.size(); ++r) sum.untimed[r] += cpu.untimed[r];
          sum.sum_ns += cpu.sum_ns;
          sum.count += cpu.count;
        }
        all.push_back(sum);
      });
  if (!read) return read.error();
  return all;
}

}  // namespace shaperstat::probes
