// Who a namespace belongs to, from the files that say so: cgroup paths as
// each runtime and kubelet driver writes them, kubelet's log folders, and the
// namespace links of /proc.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "support/temp_dir.hpp"
#include "tc/attribution.hpp"
#include "tc/processes.hpp"

namespace shaperstat::tc {
namespace {

// 64 hex digits, the full length of a container id.
const std::string kId = "3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a";
const std::string kUid = "0b7d3c1e-2f4a-4b6c-8d9e-a1b2c3d4e5f6";
// The same UID as kUid with underscores for dashes, because systemd reads a dash in a slice name
// as a step in the hierarchy. Cases using it still expect kUid, so the dashes must be restored.
const std::string kUidSystemd = "0b7d3c1e_2f4a_4b6c_8d9e_a1b2c3d4e5f6";

// A cgroup path carries no pod name or namespace, so the runtime, container id and pod UID are
// what is compared. The cgroupfs case expects an empty runtime since its path names none, and its
// closing "0::/" line must not wipe out what earlier lines gave. The conmon case shares podman's
// "libpod-" prefix and must still yield nothing.
TEST(Attribution, ReadsEveryRuntimeAndKubeletDriverFromTheCgroupPath) {
  const struct {
    const char* name;
    std::string cgroup;
    Attribution expected;
  } cases[] = {
      {"containerd, systemd driver, cgroup v2",
       "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUidSystemd +
           ".slice/cri-containerd-" + kId + ".scope\n",
       {"containerd", kId, kUid, "", ""}},
      {"guaranteed pod without a QoS slice",
       "0::/kubepods.slice/kubepods-pod" + kUidSystemd + ".slice/cri-containerd-" + kId + ".scope",
       {"containerd", kId, kUid, "", ""}},
      {"cgroupfs driver, cgroup v1 lines",
       "12:pids:/kubepods/burstable/pod" + kUid + "/" + kId +
           "\n11:memory:/kubepods/burstable/pod" + kUid + "/" + kId + "\n0::/\n",
       {"", kId, kUid, "", ""}},
      {"CRI-O",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidSystemd +
           ".slice/crio-" + kId + ".scope",
       {"cri-o", kId, kUid, "", ""}},
      {"Docker under systemd",
       "0::/system.slice/docker-" + kId + ".scope",
       {"docker", kId, "", "", ""}},
      {"Docker under cgroupfs", "0::/docker/" + kId, {"docker", kId, "", "", ""}},
      {"podman", "0::/machine.slice/libpod-" + kId + ".scope", {"podman", kId, "", "", ""}},
      {"podman's monitor is no container", "0::/machine.slice/libpod-conmon-" + kId + ".scope", {}},
      {"the host's init", "0::/init.scope\n", {}},
      {"a user's session", "0::/user.slice/user-1000.slice/session-3.scope", {}},
      {"a slice named like a pod outside kubepods", "0::/pod" + kId.substr(0, 8) + ".slice", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attribution found = AttributionFromCgroup(c.cgroup);
    EXPECT_EQ(c.expected.runtime, found.runtime);
    EXPECT_EQ(c.expected.container_id, found.container_id);
    EXPECT_EQ(c.expected.pod_uid, found.pod_uid);
  }
}

// A folder is named namespace, pod and UID, joined by underscores. Of the four made here one
// qualifies: "not_a_pod" and "ns_name_NOTAUID" have three parts but no UID at the end, and
// "a_b_c_d" has four parts.
TEST(Attribution, PodNamesComeFromKubeletsLogFolders) {
  shaperstat::testing::TempDir dir;
  for (const std::string& name :
       {"kube-system_coredns-5d78c9869d-abcde_" + kUid, std::string("not_a_pod"),
        std::string("a_b_c_d"), std::string("ns_name_NOTAUID")}) {
    std::filesystem::create_directory(dir.path() / name);
  }
  const auto pods = PodsByUid(dir.path());
  // Checked first because at() throws when the UID is absent.
  ASSERT_EQ(1u, pods.size());
  EXPECT_EQ("kube-system", pods.at(kUid).pod_namespace);
  EXPECT_EQ("coredns-5d78c9869d-abcde", pods.at(kUid).pod);
  // A folder that does not exist counts as one without pods, not as an error.
  EXPECT_TRUE(PodsByUid((dir.path() / "missing").string()).empty());
}

TEST(ProcessNamespaces, AreFoundByTheirLinksAndOpenedOnlyWhileTheInodeHolds) {
  // An inode of 0 marks texts that must be refused. 4026531840 is above the largest signed 32-bit
  // number, so it also shows that the value is not read into an int.
  for (const auto& [text, inode] :
       std::initializer_list<std::pair<const char*, uint64_t>>{{"net:[4026531840]", 4026531840u},
                                                               {"net:[]", 0},
                                                               {"mnt:[4026531840]", 0},
                                                               {"net:[12x]", 0},
                                                               {"net:[4026531840", 0}}) {
    EXPECT_EQ(inode == 0 ? std::nullopt : std::optional<uint64_t>(inode), NamespaceInode(text))
        << text;
  }
  const ProcessScan scan = ScanProcesses("/proc", std::chrono::seconds(10));
  ASSERT_FALSE(scan.failure) << scan.failure->message;
  const std::string own_link = std::filesystem::read_symlink("/proc/self/ns/net");
  // The test's own namespace serves as the known answer, since its inode differs from machine to
  // machine.
  const uint64_t own = NamespaceInode(own_link).value();
  ASSERT_TRUE(scan.holders.contains(own));
  const auto& pids = scan.holders.at(own);
  // Other processes usually share this namespace, so the test looks for its own pid among the
  // holders instead of comparing the list.
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());

  auto opened = OpenProcessNamespace("/proc", ::getpid(), own);
  ASSERT_TRUE(opened) << opened.error().message;
  // Asks the opened descriptor itself for its inode, which proves what was opened and not just
  // what the link said.
  EXPECT_EQ(own, InodeOf(opened.value().get()).value());
  // A pid whose process is now in another namespace leads nowhere.
  auto moved = OpenProcessNamespace("/proc", ::getpid(), own + 1);
  ASSERT_FALSE(moved);
  // Asking for own + 1 makes the inode differ from the one expected without any process having to
  // move.
  EXPECT_NE(std::string::npos, moved.error().message.find("moved from net:["))
      << moved.error().message;
  // 0x3fffffff is 1073741823, far above the highest pid Linux hands out (4194304), so no process
  // can have it.
  EXPECT_FALSE(OpenProcessNamespace("/proc", 0x3fffffff, own));
}

// A process that has ended but is not reaped yet still has its pid (and its
// /proc entry), but no namespace any more: it is not entered.
TEST(ProcessNamespaces, AnEndedProcessIsNotEntered) {
  // The child inherits this namespace through fork, so a refusal below cannot come from a
  // differing inode.
  const uint64_t own =
      NamespaceInode(std::filesystem::read_symlink("/proc/self/ns/net").string()).value();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips exit handlers and the flushing of output buffers copied from the parent, which
  // would otherwise print twice.
  if (child == 0) ::_exit(0);
  // Ended once /proc shows it a zombie; reaped below in any case.
  std::string state;
  // Waits for up to 1000 sleeps of a millisecond each, about a second at the least, and stops as
  // soon as the state is Z.
  for (int i = 0; i < 1000 && state != "Z"; ++i) {
    ::usleep(1000);
    auto stat = ReadWholeFile("/proc/" + std::to_string(child) + "/stat", 4096);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "7 (x) Z 1" it is at index 4, and 4 + 2 = 6 is the state
    // letter.
    if (stat) state = stat.value().substr(stat.value().rfind(')') + 2, 1);
  }
  // Does not end the test on failure, so that the child is still reaped.
  EXPECT_EQ("Z", state);
  // Must come before waitpid, which frees the pid and removes its /proc entry.
  auto opened = OpenProcessNamespace("/proc", child, own);
  ::waitpid(child, nullptr, 0);
  // Asserted after the reaping, so a failure leaves no zombie behind.
  ASSERT_FALSE(opened);
}

}  // namespace
}  // namespace shaperstat::tc
