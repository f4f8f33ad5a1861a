/*
 * Builds two network namespaces joined by veth pairs, puts queueing disciplines on the links and
 * sends traffic through them, so that there are real counters to read. Setup and removal go
 * through shell commands whose output and exit status are collected. The constructor throws
 * nothing of its own on a failed command: it records a reason to skip or a build error, which the
 * user of the topology has to check before relying on it.
 */
#include "test_topology.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace shaperstat::tc::testing {

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  struct Closer {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
  };
  // Error output joins the normal output, so a failure message ends up in the result.
  FILE* raw = ::popen((command + " 2>&1").c_str(), "r");
  if (raw == nullptr) {
    return result;
  }
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), raw)) > 0) {
    result.output.append(chunk, got);
  }
  // Waits for the command to end. A shell that did not exit normally gives -1, which no exit
  // status can equal.
  const int status = ::pclose(raw);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TestNetNs::TestNetNs(const std::string& role)
    : name_("shst-" + role + "-" + std::to_string(::getpid())) {
  const CommandResult made = RunCommand("ip netns add " + name_);
  created_ = made.status == 0;
  failure_ = made.output;
}

TestNetNs::~TestNetNs() {
  // A namespace that this object failed to create may belong to someone else and is left alone.
  if (created_) {
    RunCommand("ip netns del " + name_);  // takes its links and qdiscs along
  }
}

namespace {

// Sends 20 UDP datagrams of 1000 bytes at once from namespace `ns`: more than
// the narrow classes and buffers let through, so that drops, overlimits and a
// standing backlog show in the counters.
std::string Flood(const std::string& ns, const std::string& to) {
  // The /dev/udp path is a feature of bash and not a real device, so plain sh would not do.
  return "ip netns exec " + ns +
         " bash -c 'for i in $(seq 20); do head -c 1000 /dev/zero > /dev/udp/" + to + "/9; done'";
}

}  // namespace

TestTopology::TestTopology() {
  if (::geteuid() != 0) {
    skip_reason_ = "needs root to create network namespaces";
    return;
  }
  if (!a.created() || !b.created()) {
    skip_reason_ = "ip netns add failed: " + a.failure() + b.failure();
    return;
  }
  const std::string pid = std::to_string(::getpid());
  // Even with a seven-digit process id these names stay below the kernel's limit of 15 characters.
  va = "va" + pid;
  vb = "vb" + pid;
  ma = "ma" + pid;
  mb = "mb" + pid;
  // The remainder keeps the third octet between 0 and 249; process 12345 gets 10.77.95.
  const std::string net = "10.77." + std::to_string(::getpid() % 250) + ".";
  const std::string in_a = "ip -n " + a.name() + " ";
  const std::string in_b = "ip -n " + b.name() + " ";
  const std::string tc_a = "tc -n " + a.name() + " ";
  const std::string tc_b = "tc -n " + b.name() + " ";
  // IPv6 stays off, so that no router solicitation or MLD report moves the
  // counters after the test's own traffic.
  const std::string no_ipv6 =
      " sh -c 'for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done' "
      "|| true";
  // The mq qdisc shows one class for each transmit queue, so this number sets how many classes its
  // link has.
  const std::string queues = " numtxqueues 4 numrxqueues 4";
  // The order matters: links before their addresses and qdiscs, parent classes before children,
  // and the floods once the links are up. Unclassified traffic goes to class 1:10, where 8kbit
  // passes 1000 bytes a second and the pfifo holds 4 packets, so a burst of 20 overflows it.
  const std::vector<std::string> steps = {
      "ip netns exec " + a.name() + no_ipv6,
      "ip netns exec " + b.name() + no_ipv6,
      in_a + "link add " + va + " type veth peer name " + vb + " netns " + b.name(),
      in_a + "link add " + ma + queues + " type veth peer name " + mb + queues + " netns " +
          b.name(),
      in_a + "addr add " + net + "1/30 dev " + va,
      in_b + "addr add " + net + "2/30 dev " + vb,
      tc_a + "qdisc add dev " + va + " root handle 1: htb default 10",
      tc_a + "class add dev " + va + " parent 1: classid 1:1 htb rate 100mbit",
      tc_a + "class add dev " + va + " parent 1:1 classid 1:10 htb rate 8kbit ceil 8kbit",
      tc_a + "class add dev " + va + " parent 1:1 classid 1:20 htb rate 50mbit ceil 100mbit",
      tc_a + "qdisc add dev " + va + " parent 1:10 handle 10: pfifo limit 4",
      tc_a + "qdisc add dev " + va + " parent 1:20 handle 20: pfifo limit 100",
      tc_a + "qdisc add dev " + va + " ingress",
      tc_b + "qdisc add dev " + vb + " root tbf rate 8kbit burst 1600 limit 4000",
      tc_a + "qdisc add dev " + ma + " root handle 8: mq",
      in_a + "link set lo up",
      in_b + "link set lo up",
      in_a + "link set " + va + " up",
      in_a + "link set " + ma + " up",
      in_b + "link set " + vb + " up",
      in_b + "link set " + mb + " up",
      Flood(a.name(), net + "2"),
      Flood(b.name(), net + "1"),
  };
  // Later steps build on earlier ones, so the first failure ends the setup and is kept with its
  // command and output.
  for (const auto& step : steps) {
    const CommandResult done = RunCommand(step);
    if (done.status != 0) {
      build_error_ = "could not build the test topology: `" + step + "`: " + done.output;
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the queues drain
}

}  // namespace shaperstat::tc::testing
