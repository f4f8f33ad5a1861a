/*
 * Builds one scrape's list of network namespaces and works out which container and pod each
 * belongs to. A Lister collects entries from the main folder, then the further folders, then
 * optionally from a pass over the processes, and uses the inodes and names seen so far to leave
 * out repeats from the later sources. Attribution comes last, from the caller's cache where it has
 * an answer and otherwise from the cgroups of the processes the pass found. Only that cache
 * outlives a listing, and it is trimmed to the namespaces just listed.
 */
#include "tc/namespace_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "log/log.hpp"
#include "tc/processes.hpp"

namespace shaperstat::tc {
namespace {

constexpr std::size_t kCgroupBytes = 64 * 1024;
// Holders read per namespace: its sandbox and first containers tell its pod.
constexpr std::size_t kHoldersRead = 16;

// Follows links, so a /proc ns entry gives the inode of the namespace itself. Zero stands for a
// failed stat and must not be matched against other inodes.
uint64_t InodeAt(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
}

// The container of a namespace's processes: that of its first process, when
// every process read is in that pod (or, outside pods, that container). A
// process outside any container makes it no container's: the host's
// namespace holds a few containers' processes besides its own.
Attribution AttributeHolders(const std::vector<pid_t>& pids, const std::string& proc) {
  Attribution first;
  for (std::size_t i = 0; i < pids.size() && i < kHoldersRead; ++i) {
    auto cgroup = ReadWholeFile(fmt::format("{}/{}/cgroup", proc, pids[i]), kCgroupBytes);
    if (!cgroup) continue;  // ended since the scan
    Attribution who = AttributionFromCgroup(cgroup.value());
    if (who.empty()) return {};
    // The first readable holder sets the answer and later ones can only confirm or void it.
    // Containers c1 and c2 of one pod keep c1's attribution; outside pods, c1 and c2 disagree and
    // the result is empty.
    if (first.empty()) {
      first = std::move(who);
    } else if (who.pod_uid != first.pod_uid ||
               (first.pod_uid.empty() && who.container_id != first.container_id)) {
      return {};
    }
  }
  return first;
}

// Good for one List call, which moves the list out; both references must stay valid until then.
class Lister {
 public:
  Lister(const NamespaceOptions& options, AttributionCache& cache)
      : options_(options), cache_(cache) {}

  Result<NamespaceList> List() {
    auto names = GetNetNameSpaceList(options_.dir);
    if (!names) return names.error();
    const uint64_t own = InodeAt(options_.proc + "/self/ns/net");
    for (std::string& name : names.value()) {
      const bool self = name == kDefaultNamespace;
      const std::string dir = self ? std::string() : options_.dir;
      const uint64_t inode = self ? own : InodeAt(dir + "/" + name);
      Add(NamespaceEntry{.name = std::move(name), .inode = inode, .dir = dir});
    }
    for (const std::string& dir : options_.extra_dirs) AddFolder(dir);
    // Runs after the folders are in, so that inodes_ already holds the namespaces that have files.
    // Without the processes option, the pass is made only if some known inode has no usable cached
    // answer.
    if (options_.processes || (options_.attribute && AnyUnattributed())) Scan();
    if (options_.attribute) Attribute();
    cache_.Retain(list_.entries);
    return std::move(list_);
  }

 private:
  void Add(NamespaceEntry entry) {
    if (entry.inode != 0) inodes_.insert(entry.inode);
    names_.insert(entry.name);
    list_.entries.push_back(std::move(entry));
  }

  // A further folder's namespaces that are not listed yet, by inode and name.
  void AddFolder(const std::string& dir) {
    auto names = DirectoryEntries(dir);
    if (!names) {
      SLOG_DEBUG("get netns list of {} failed: {}", dir, names.error().message);
      return;
    }
    for (std::string& name : names.value()) {
      const uint64_t inode = InodeAt(dir + "/" + name);
      // An unknown inode can be matched by name alone. A name already taken is skipped even when
      // the inode differs, so the earlier folder wins.
      if ((inode != 0 && inodes_.contains(inode)) || names_.contains(name)) {
        SLOG_DEBUG("Skipping netns {} of {}: listed already", name, dir);
        continue;
      }
      Add(NamespaceEntry{.name = std::move(name), .inode = inode, .dir = dir});
    }
  }

  bool AnyUnattributed() const {
    const auto now = AttributionCache::Clock::now();
    return std::any_of(list_.entries.begin(), list_.entries.end(), [&](const NamespaceEntry& e) {
      return e.inode != 0 && cache_.Find(e.inode, now) == nullptr;
    });
  }

  void Scan() {
    scan_ = ScanProcesses(options_.proc, options_.scan_budget);
    list_.scan_failure = scan_->failure;
    if (!options_.processes) return;
    for (const auto& [inode, pids] : scan_->holders) {
      if (inodes_.contains(inode)) continue;
      Add(NamespaceEntry{
          .name = fmt::format("net:[{}]", inode), .inode = inode, .pid = pids.front()});
    }
  }

  void Attribute() {
    const auto now = AttributionCache::Clock::now();
    for (NamespaceEntry& entry : list_.entries) {
      if (entry.inode == 0) continue;
      if (const Attribution* known = cache_.Find(entry.inode, now)) {
        entry.who = *known;
        continue;
      }
      // Without a pass there can still be a miss: an empty answer may reach its retry age between
      // AnyUnattributed's clock reading and this one. The entry then stays unattributed for this
      // listing.
      if (!scan_) continue;
      const auto holders = scan_->holders.find(entry.inode);
      if (holders != scan_->holders.end()) {
        entry.who = AttributeHolders(holders->second, options_.proc);
      }
      // Must come before Keep: a non-empty answer is served from the cache without another pod
      // lookup, so names missing here stay missing while the namespace is listed.
      NamePod(entry.who);
      // Cut short, the scan may have missed the namespace's processes.
      if (!scan_->failure || !entry.who.empty()) cache_.Keep(entry.inode, entry.who, now);
    }
  }

  // The pod's name and namespace from kubelet's log folder, read once.
  void NamePod(Attribution& who) {
    if (who.pod_uid.empty()) return;
    if (!pods_) pods_ = PodsByUid(options_.pods_log_dir);
    if (const auto pod = pods_->find(who.pod_uid); pod != pods_->end()) {
      who.pod = pod->second.pod;
      who.pod_namespace = pod->second.pod_namespace;
    }
  }

  const NamespaceOptions& options_;
  AttributionCache& cache_;
  NamespaceList list_;
  std::set<uint64_t> inodes_;
  std::set<std::string> names_;
  std::optional<ProcessScan> scan_;
  std::optional<std::map<std::string, PodName, std::less<>>> pods_;
};

}  // namespace

const Attribution* AttributionCache::Find(uint64_t inode, Clock::time_point now) const {
  const auto it = known_.find(inode);
  if (it == known_.end()) return nullptr;
  // With a 30-second limit, an empty answer found at second 0 is still returned at second 29 and
  // counts as unknown from second 30. Non-empty answers do not age.
  if (it->second.who.empty() && now - it->second.found >= kRetryNothingAfter) return nullptr;
  return &it->second.who;
}

void AttributionCache::Keep(uint64_t inode, Attribution who, Clock::time_point now) {
  known_[inode] = Known{std::move(who), now};
}

// Dropping ended namespaces also keeps a later one that reuses the inode number from inheriting
// the old attribution.
void AttributionCache::Retain(const std::vector<NamespaceEntry>& live) {
  std::set<uint64_t> inodes;
  for (const NamespaceEntry& entry : live) inodes.insert(entry.inode);
  std::erase_if(known_, [&](const auto& known) { return !inodes.contains(known.first); });
}

Result<NamespaceList> ListNamespaces(const NamespaceOptions& options, AttributionCache& cache) {
  return Lister(options, cache).List();
}

}  // namespace shaperstat::tc
