#pragma once
// Network namespaces, veth pairs and qdiscs made for one test run with ip and
// tc, named with the process id and removed again, also when a test fails.

#include <string>
#include <vector>

namespace shaperstat::tc::testing {

struct CommandResult {
  int status = -1;     // exit status, -1 when the command could not be run
  std::string output;  // standard output and standard error
};

CommandResult RunCommand(const std::string& command);

// A namespace "shst-<role>-<pid>" made with `ip netns add`, deleted when this
// object goes.
class TestNetNs {
 public:
  explicit TestNetNs(const std::string& role);
  ~TestNetNs();
  TestNetNs(const TestNetNs&) = delete;
  TestNetNs& operator=(const TestNetNs&) = delete;

  const std::string& name() const { return name_; }
  bool created() const { return created_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string name_;
  bool created_ = false;
  std::string failure_;
};

// Two namespaces joined by a veth pair (va/vb, 10.77.<n>.1 and .2) with an HTB
// tree (root 1:, inner class 1:1, leaves 1:10 at 8 kbit/s and 1:20 with pfifo
// qdiscs) and an ingress qdisc on va, a narrow tbf on vb, and a second,
// four-queue veth pair (ma/mb) with an mq root on ma. A burst of UDP traffic
// has crossed va and vb in both directions, part of it still queued.
class TestTopology {
 public:
  TestTopology();

  // Why the tests cannot run here (no root, no `ip netns add`); empty otherwise.
  const std::string& skip_reason() const { return skip_reason_; }
  // The step that failed although namespaces could be made; empty otherwise.
  const std::string& build_error() const { return build_error_; }

  TestNetNs a{"a"};
  TestNetNs b{"b"};
  std::string va, vb, ma, mb;

 private:
  std::string skip_reason_;
  std::string build_error_;
};

}  // namespace shaperstat::tc::testing
