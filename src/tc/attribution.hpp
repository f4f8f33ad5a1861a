#pragma once
// Who a network namespace belongs to, read from files alone: the container
// runtime, container and pod that a process holding it sits in (its cgroup
// path, as kubelet's systemd and cgroupfs drivers, CRI-O, Docker and podman
// name them), and the pod's name from kubelet's log folders.

#include <map>
#include <string>
#include <string_view>

namespace shaperstat::tc {

struct Attribution {
  std::string runtime;  // "containerd", "cri-o", "docker", "podman" or empty
  std::string container_id;
  std::string pod_uid;
  std::string pod;
  std::string pod_namespace;
  bool empty() const { return container_id.empty() && pod_uid.empty(); }
};

// The runtime, container and pod uid of a process from its /proc/PID/cgroup
// text (cgroup v2 and v1 lines). Nothing found: empty.
Attribution AttributionFromCgroup(std::string_view cgroup);

struct PodName {
  std::string pod_namespace;
  std::string pod;
};

// The pods of kubelet's log folder `dir` by uid, from its entries'
// "<namespace>_<name>_<uid>" names. A missing or unreadable folder: none.
std::map<std::string, PodName, std::less<>> PodsByUid(const std::string& dir);

}  // namespace shaperstat::tc
