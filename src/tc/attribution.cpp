/*
 * Works out a process's container and pod from its cgroup text, and maps pod uids to names from a
 * folder's entry names. Each line's path is split at slashes and read from the outermost element
 * inward, so that a pod found early lets a later bare id count as its container. The two public
 * functions share text helpers but no state; the pod uid is the key that links their results.
 */
#include "tc/attribution.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "tc/netns.hpp"

namespace shaperstat::tc {
namespace {

// The scope prefixes of the runtimes' containers under systemd:
// "cri-containerd-<id>.scope" and the like.
struct ScopePrefix {
  std::string_view prefix;
  std::string_view runtime;
};
constexpr std::array<ScopePrefix, 4> kScopes{{
    {"cri-containerd-", "containerd"},
    {"crio-", "cri-o"},
    {"docker-", "docker"},
    {"libpod-", "podman"},
}};

bool IsContainerId(std::string_view text) {
  return text.size() >= 12 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsPodUid(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// Keeps empty parts: "/a" gives "" and "a", and empty text gives one empty part. The parts are
// views into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A pod's uid from one path element: "kubepods-besteffort-pod<uid>.slice"
// (systemd: the uid's dashes written as underscores) or "pod<uid>"
// (cgroupfs).
std::string PodUidOf(std::string_view element) {
  if (element.ends_with(".slice")) {
    element.remove_suffix(6);
    // For "kubepods-besteffort-pod12_ab.slice" the text after the last "-pod" is "12_ab", which
    // becomes "12-ab"; "kubepods-besteffort.slice" has no "-pod" and so names no pod.
    const auto at = element.rfind("-pod");
    if (!element.starts_with("kubepods") || at == std::string_view::npos) return {};
    std::string uid(element.substr(at + 4));
    std::replace(uid.begin(), uid.end(), '_', '-');
    return IsPodUid(uid) ? uid : std::string{};
  }
  if (element.starts_with("pod") && IsPodUid(element.substr(3))) {
    return std::string(element.substr(3));
  }
  return {};
}

// The runtime and container of one path element: "<prefix><id>.scope".
bool ReadScope(std::string_view element, Attribution& found) {
  if (!element.ends_with(".scope")) return false;
  element.remove_suffix(6);
  for (const ScopePrefix& scope : kScopes) {
    if (element.starts_with(scope.prefix) && IsContainerId(element.substr(scope.prefix.size()))) {
      found.runtime = scope.runtime;
      found.container_id = element.substr(scope.prefix.size());
      return true;
    }
  }
  return false;
}

// One cgroup path: its pod, and its container as the last element names it
// (a scope, or a bare id under a pod or under "docker").
Attribution FromPath(std::string_view path) {
  Attribution found;
  const std::vector<std::string_view> elements = Split(path, '/');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string_view element = elements[i];
    if (std::string uid = PodUidOf(element); !uid.empty()) {
      found.pod_uid = std::move(uid);
      continue;
    }
    if (ReadScope(element, found)) continue;
    const bool under_pod = !found.pod_uid.empty();
    const bool under_docker = i > 0 && elements[i - 1] == "docker";
    // In "/kubepods/pod12-ab/0123456789ab" the id counts because its pod was read first; the
    // runtime stays empty, since nothing in such a path names it.
    if ((under_pod || under_docker) && IsContainerId(element)) {
      found.container_id = element;
      if (under_docker) found.runtime = "docker";
    }
  }
  return found;
}

}  // namespace

Attribution AttributionFromCgroup(std::string_view cgroup) {
  Attribution best;
  for (std::string_view line : Split(cgroup, '\n')) {
    // "hierarchy-ID:controllers:path"
    const auto first = line.find(':');
    // Only the first two colons split the line, so the path may hold colons itself: "0::/docker"
    // has them at 1 and 2, and its path starts at 3.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    Attribution found = FromPath(line.substr(second + 1));
    if (!found.container_id.empty()) return found;
    // Without a container, the first line that names a pod is kept; a later line that names a
    // container still wins outright.
    if (best.pod_uid.empty()) best = std::move(found);
  }
  return best;
}

std::map<std::string, PodName, std::less<>> PodsByUid(const std::string& dir) {
  std::map<std::string, PodName, std::less<>> pods;
  auto names = DirectoryEntries(dir);
  if (!names) return pods;
  for (const std::string& name : names.value()) {
    const std::vector<std::string_view> parts = Split(name, '_');
    // Kubernetes names cannot hold an underscore, so "kube-system_dns_12-ab" splits into exactly
    // three parts; entries of another form are skipped.
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || !IsPodUid(parts[2])) continue;
    pods[std::string(parts[2])] = PodName{std::string(parts[0]), std::string(parts[1])};
  }
  return pods;
}

}  // namespace shaperstat::tc
