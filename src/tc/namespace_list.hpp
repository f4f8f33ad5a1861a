#pragma once
// The network namespaces a scrape reads: the files of the netns folder (and of
// any further folders named), the program's own namespace as "default" and,
// when asked, every namespace that a process holds but no file names, as
// "net:[<inode>]". A namespace is read once: a file of a further folder, or a
// process's namespace, that is already listed (by inode) is left out. Each
// namespace is attributed to the container and pod its processes sit in.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tc/attribution.hpp"
#include "tc/netns.hpp"

namespace shaperstat::tc {

struct NamespaceOptions {
  std::string dir = kDefaultNetNsDir;
  std::vector<std::string> extra_dirs;  // read after `dir`, in this order
  bool processes = false;               // also the namespaces only processes hold
  bool attribute = true;                // find each namespace's container and pod
  std::string pods_log_dir;             // kubelet's log folder; empty or missing: none
  std::string proc = "/proc";
  std::chrono::milliseconds scan_budget{500};  // of one pass over /proc
};

// One namespace listed, and how it is entered.
struct NamespaceEntry {
  std::string name = {};
  uint64_t inode = 0;    // 0: not known (a file that could not be read)
  std::string dir = {};  // the folder of its file; empty for "default" and processes'
  pid_t pid = 0;         // a process holding it, for those only processes hold
  Attribution who = {};
};

struct NamespaceList {
  std::vector<NamespaceEntry> entries;  // the netns folder's in byte order, then the rest
  // The pass over /proc fell short: namespaces only processes hold, and
  // attributions, may be missing.
  std::optional<Error> scan_failure;
};

// Attributions found, by namespace inode, so that /proc is passed over only
// when a namespace's is not known. A namespace found in no container is asked
// again after a while: its sandbox process may start after its file exists.
class AttributionCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetryNothingAfter{30};

  const Attribution* Find(uint64_t inode, Clock::time_point now) const;
  void Keep(uint64_t inode, Attribution who, Clock::time_point now);
  // Forgets the namespaces not in `live`.
  void Retain(const std::vector<NamespaceEntry>& live);

 private:
  struct Known {
    Attribution who;
    Clock::time_point found;
  };
  std::map<uint64_t, Known> known_;
};

// Lists the namespaces (sorted as described above); errors only when the
// netns folder cannot be read.
Result<NamespaceList> ListNamespaces(const NamespaceOptions& options, AttributionCache& cache);

}  // namespace shaperstat::tc
