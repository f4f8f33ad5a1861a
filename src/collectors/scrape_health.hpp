#pragma once
// How a scrape went, written with the scrape it describes: per collector
// whether its run met a failure and how long its own work took; per namespace
// whether it was read whole and how long that took; and the count, since the
// process started, of every failure the walk logged, by kind. An operator can
// alert on a partial scrape from these samples alone.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/model.hpp"

namespace shaperstat::collectors {

// The failures the walk logs, each with the value of its `kind` label.
enum class WalkFailure : std::size_t {
  kNamespaceList,   // the netns directory could not be listed: nothing was read
  kNamespaceName,   // a netns entry named "default" was skipped
  kNamespaceOpen,   // no connection could be made inside a namespace
  kLinkList,        // a namespace's links could not be listed
  kQdiscDump,       // a namespace's qdisc dump failed
  kClassDump,       // a link's class dump failed
  kFilterDump,      // the filter dump of a qdisc or hook failed
  kDecode,          // a dump's reply could not be decoded
  kCollectorPanic,  // a collector failed and took nothing more in the scrape
  kProcessScan,     // the pass over /proc for namespaces and their containers fell short
};

struct WalkFailureKind {
  WalkFailure failure;
  std::string_view label;
};

inline constexpr std::array kWalkFailureKinds = {
    WalkFailureKind{WalkFailure::kNamespaceList, "namespace_list"},
    WalkFailureKind{WalkFailure::kNamespaceName, "namespace_name"},
    WalkFailureKind{WalkFailure::kNamespaceOpen, "namespace_open"},
    WalkFailureKind{WalkFailure::kLinkList, "link_list"},
    WalkFailureKind{WalkFailure::kQdiscDump, "qdisc_dump"},
    WalkFailureKind{WalkFailure::kClassDump, "class_dump"},
    WalkFailureKind{WalkFailure::kFilterDump, "filter_dump"},
    WalkFailureKind{WalkFailure::kDecode, "decode"},
    WalkFailureKind{WalkFailure::kCollectorPanic, "collector_panic"},
    WalkFailureKind{WalkFailure::kProcessScan, "process_scan"},
};

// Every failure once, in the order of the enumeration.
constexpr bool KindsInOrder() {
  for (std::size_t i = 0; i < kWalkFailureKinds.size(); ++i) {
    if (static_cast<std::size_t>(kWalkFailureKinds[i].failure) != i) return false;
  }
  return static_cast<std::size_t>(WalkFailure::kProcessScan) + 1 == kWalkFailureKinds.size();
}
static_assert(KindsInOrder());

// The failures of every scrape since the process started. Safe for
// overlapping scrapes.
class WalkFailureCounts {
 public:
  void Add(WalkFailure failure) {
    counts_[static_cast<std::size_t>(failure)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Count(WalkFailure failure) const {
    return counts_[static_cast<std::size_t>(failure)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint64_t>, kWalkFailureKinds.size()> counts_{};
};

// One scrape's record. Collectors and namespaces are entered as the scrape
// reaches them and are successful until a failure is noted against them.
class ScrapeHealth {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScrapeHealth(WalkFailureCounts& counts) : counts_(counts) {}

  // Each returns the entry's position, by which the notes below find it.
  std::size_t AddCollector(std::string_view name);
  std::size_t AddNamespace(const std::string& name);

  void AddCollectorTime(std::size_t collector, Clock::duration spent) {
    collectors_[collector].spent += spent;
  }
  void AddNamespaceTime(std::size_t ns, Clock::duration spent) { namespaces_[ns].spent += spent; }
  void CollectorFailed(std::size_t collector) { collectors_[collector].ok = false; }
  void NamespaceFailed(std::size_t ns) { namespaces_[ns].ok = false; }
  // Counts a failure for the lifetime counter.
  void Count(WalkFailure failure) { counts_.Add(failure); }

  // The health families: the entries' success and time, the failure counts.
  void Collect(metrics::SampleSink& sink) const;
  static void Describe(std::vector<const metrics::Desc*>& descs);

 private:
  struct Entry {
    std::string name;
    bool ok = true;
    Clock::duration spent{};
  };

  WalkFailureCounts& counts_;
  std::vector<Entry> collectors_;  // in registration order
  std::vector<Entry> namespaces_;  // in walk order
};

}  // namespace shaperstat::collectors
