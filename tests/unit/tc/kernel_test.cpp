// NetlinkKernel against the running kernel, with `tc -s -d` as the reference
// reading. Needs root; skips otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tc/handle.hpp"
#include "tc/netlink_kernel.hpp"
#include "test_topology.hpp"

namespace shaperstat::tc {
namespace {

using testing::RunCommand;
using testing::TestTopology;

// A qdisc or class attached at the top of its link carries this value as its parent.
constexpr uint32_t kRootHandle = 0xFFFFFFFFU;

// The figures that both readings show for one qdisc or class.
struct Reading {
  // Handles are kept in the spelling of tc, so the dump's numbers are formatted to match and the
  // output of tc needs no parsing back.
  std::string dev, kind, handle, parent;
  uint64_t bytes = 0, packets = 0, drops = 0, overlimits = 0, requeues = 0, backlog = 0, qlen = 0;

  // The single list of compared fields: a field added to the struct but not here would be ignored
  // by the comparison. The tuple holds references, so it must not outlive the Reading.
  auto Tie() const {
    return std::tie(dev, kind, handle, parent, bytes, packets, drops, overlimits, requeues, backlog,
                    qlen);
  }
  bool operator==(const Reading& other) const { return Tie() == other.Tie(); }
};

// GoogleTest prints readings through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Reading& r) {
  return out << r.dev << " " << r.kind << " " << r.handle << " parent " << r.parent << " bytes "
             << r.bytes << " packets " << r.packets << " drops " << r.drops << " overlimits "
             << r.overlimits << " requeues " << r.requeues << " backlog " << r.backlog << " qlen "
             << r.qlen;
}

// An unknown index yields a placeholder that matches no real link, so the mismatch shows up in the
// comparison instead of ending the test early.
std::string LinkName(const Links& links, uint32_t index) {
  for (const auto& link : links) {
    if (link.index == index) {
      return link.name;
    }
  }
  return "?";
}

// What the dump says, written as tc writes it (qdisc handles as "major:").
Reading FromObject(const TcObject& object, const Links& links, bool qdisc) {
  Reading r;
  r.dev = LinkName(links, object.ifindex);
  r.kind = object.kind;
  // A qdisc's handle 0x10000 and a class's 0x10010 become "1:" and "1:10". The two formatters
  // differ at zero, which is "0:" for a qdisc and "none" otherwise.
  r.handle = qdisc ? FormatQdiscHandle(object.handle) : FormatHandle(object.handle);
  r.parent = object.parent == kRootHandle ? "root" : FormatHandle(object.parent);
  // Without TCA_STATS2 the counters keep their zeros.
  if (object.stats2) {
    const TcStats2& s = *object.stats2;
    r.bytes = s.bytes;
    // The 64-bit count wins when the kernel sent one, since the 32-bit count wraps around on a
    // busy link.
    r.packets = s.packets64.value_or(s.packets);
    r.drops = s.drops;
    r.overlimits = s.overlimits;
    r.requeues = s.requeues;
    r.backlog = s.backlog;
    r.qlen = s.qlen;
  }
  return r;
}

// Keeps the order of the dump. The tests compare whole vectors, so order counts as well as
// content.
std::vector<Reading> FromDump(const TcObjects& objects, const Links& links, bool qdisc) {
  std::vector<Reading> readings;
  for (const auto& object : objects) {
    readings.push_back(FromObject(object, links, qdisc));
  }
  return readings;
}

// RunCommand mixes error output into the text, so a failing tc usually ends in a JSON parse
// exception, which GoogleTest reports as a test failure.
std::vector<Reading> TcQdiscs(const std::string& ns) {
  const auto shown = RunCommand("tc -n " + ns + " -s -d -j qdisc show");
  std::vector<Reading> readings;
  for (const auto& q : nlohmann::json::parse(shown.output)) {
    Reading r;
    r.dev = q.at("dev");
    r.kind = q.at("kind");
    r.handle = q.at("handle");
    // An entry without a parent key is taken as attached at the root, matching what FromObject
    // writes for kRootHandle.
    r.parent = q.contains("parent") ? q.at("parent").get<std::string>() : "root";
    // The pointers refer to this iteration's `r`, so the counters have to be filled in before it
    // is copied into the vector.
    for (auto [field, key] : {std::pair{&r.bytes, "bytes"},
                              {&r.packets, "packets"},
                              {&r.drops, "drops"},
                              {&r.overlimits, "overlimits"},
                              {&r.requeues, "requeues"},
                              {&r.backlog, "backlog"},
                              {&r.qlen, "qlen"}}) {
      *field = q.at(key).get<uint64_t>();
    }
    readings.push_back(r);
  }
  return readings;
}

// tc of this iproute2 writes classes as text only:
//   class htb 1:10 parent 1:1 leaf 10: prio 0 rate ...
//    Sent 90 bytes 1 pkt (dropped 0, overlimits 0 requeues 0)
//    backlog 0b 0p requeues 0
std::vector<Reading> TcClasses(const std::string& ns, const std::string& dev) {
  // Works as a small state machine over the lines: a "class" line opens a reading, and the
  // statistics lines that follow fill in the latest one. Statistics before any class are ignored.
  const auto shown = RunCommand("tc -n " + ns + " -s -d class show dev " + dev);
  std::vector<Reading> readings;
  std::istringstream lines(shown.output);
  for (std::string line; std::getline(lines, line);) {
    // Of the type that %llu requires, which need not be the type behind uint64_t; the values are
    // converted when they are assigned.
    unsigned long long a = 0, b = 0, c = 0, d = 0, e = 0;
    if (line.rfind("class ", 0) == 0) {
      Reading r;
      std::string word, where;
      std::istringstream words(line);
      // For the first sample line above this reads "class", "htb", "1:10" and "parent", and the
      // next word, "1:1", is the parent. With "root" in fourth place there is no handle to read.
      words >> word >> r.kind >> r.handle >> where;
      r.parent = where == "root" ? "root" : "";
      if (where == "parent") {
        words >> r.parent;
      }
      r.dev = dev;
      readings.push_back(r);
    } else if (!readings.empty() &&
               std::sscanf(line.c_str(),
                           " Sent %llu bytes %llu pkt (dropped %llu, overlimits %llu "
                           "requeues %llu)",
                           &a, &b, &c, &d, &e) == 5) {
      Reading& r = readings.back();
      // Reached when all five figures matched. The sample line gives 90 bytes, 1 packet and three
      // zeros, in the order of both lists.
      std::tie(r.bytes, r.packets, r.drops, r.overlimits, r.requeues) = std::tie(a, b, c, d, e);
    } else if (!readings.empty() &&
               std::sscanf(line.c_str(), " backlog %llub %llup", &a, &b) == 2) {
      // The figure ending in "b" counts bytes and the one ending in "p" packets, which is the
      // queue length.
      readings.back().backlog = a;
      readings.back().qlen = b;
    }
  }
  return readings;
}

// One dump as a scrape reads it: the namespace's qdisc dump, or the class dump
// of the one link given.
Result<TcObjects> ReadDump(NamespaceConnection& connection, const Links& links, TcDumps dumps) {
  // Turns the callback interface into one return value. Each callback overwrites what came before,
  // so a request for several dumps would leave the last one; callers ask for a single kind, and
  // for classes on a single link.
  struct Taking : TcDumpTaker {
    void TakeQdiscs(Result<TcObjects> qdiscs) override { taken.emplace(std::move(qdiscs)); }
    void TakeClasses(const LinkEntry&, Result<TcObjects> classes) override {
      taken.emplace(std::move(classes));
    }
    void TakeFilters(const LinkEntry&, uint32_t, Result<TcObjects> filters) override {
      taken.emplace(std::move(filters));
    }
    // Being optional, it tells a dump that was never handed on from one that arrived empty or
    // failed.
    std::optional<Result<TcObjects>> taken;
  } taker;
  connection.ReadTc(links, dumps, taker);
  if (!taker.taken) return Error{"no dump handed on"};
  return std::move(*taker.taken);
}

// The tests share one topology, built once for the suite, and reach it through a const reference.
// The kernel object is new for each test.
class KernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { topology_ = std::make_unique<TestTopology>(); }
  // Destroys the topology while the suite ends, so that its namespaces are removed then and not
  // during static destruction.
  static void TearDownTestSuite() { topology_.reset(); }

  void SetUp() override {
    // A missing precondition skips the test, whereas a topology that failed part of the way
    // through its setup is a failure.
    if (!topology_->skip_reason().empty()) {
      GTEST_SKIP() << topology_->skip_reason();
    }
    ASSERT_EQ(topology_->build_error(), "");
  }

  const TestTopology& topo() const { return *topology_; }

  // Reads both sides until tc shows the same before and after the dump, so
  // that a stray packet between the readings cannot fail the comparison.
  template <class Ours, class Theirs>
  static void ReadSteady(Ours ours, Theirs theirs, std::vector<Reading>& mine,
                         std::vector<Reading>& reference) {
    // If tc never shows the same twice, the third attempt's readings stay in place and the
    // caller's comparison decides.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::vector<Reading> before = theirs();
      mine = ours();
      reference = theirs();
      if (before == reference) {
        return;
      }
    }
  }

  static std::unique_ptr<TestTopology> topology_;
  NetlinkKernel kernel_;
};

std::unique_ptr<TestTopology> KernelTest::topology_;

// One reading of the kind with a packet count above zero is enough.
bool HasTraffic(const std::vector<Reading>& readings, const std::string& kind) {
  return std::any_of(readings.begin(), readings.end(),
                     [&](const Reading& r) { return r.kind == kind && r.packets > 0; });
}

TEST_F(KernelTest, QdiscDumpMatchesTc) {
  for (const std::string& ns : {topo().a.name(), topo().b.name()}) {
    SCOPED_TRACE(ns);
    auto connection = kernel_.Connect(ns);
    ASSERT_TRUE(connection) << connection.error().message;
    auto links = connection.value()->ListLinks();
    ASSERT_TRUE(links) << links.error().message;
    std::vector<Reading> mine, reference;
    TcObjects objects;
    ReadSteady(
        [&] {
          // The qdisc dump covers the namespace, so the list of links may be empty. The first flag
          // of TcDumps asks for qdiscs and the second for classes.
          auto dump = ReadDump(*connection.value(), {}, TcDumps{true, false});
          EXPECT_TRUE(dump) << dump.error().message;
          // Kept outside the lambda because the loop below needs the raw objects; they are those
          // of the last attempt, the same that `mine` was made from.
          objects = dump ? dump.value() : TcObjects{};
          return FromDump(objects, links.value(), true);
        },
        [&] { return TcQdiscs(ns); }, mine, reference);
    EXPECT_EQ(mine, reference);
    for (const auto& object : objects) {
      // TCA_STATS carries the same counters as TCA_STATS2.
      ASSERT_TRUE(object.stats && object.stats2) << object.kind;
      EXPECT_EQ(object.stats->bytes, object.stats2->bytes);
      EXPECT_EQ(object.stats->packets, object.stats2->packets);
      EXPECT_EQ(object.stats->drops, object.stats2->drops);
      EXPECT_EQ(object.stats->qlen, object.stats2->qlen);
      EXPECT_EQ(object.stats->backlog, object.stats2->backlog);
    }
  }
  // Guards against a comparison that holds because both sides are idle: the flood must have moved
  // the counters of the kinds set up for it.
  const auto in_a = TcQdiscs(topo().a.name());
  EXPECT_TRUE(HasTraffic(in_a, "htb"));
  EXPECT_TRUE(HasTraffic(in_a, "pfifo"));
  // The ingress qdisc hangs from the special parent 0xFFFFFFF1, which is written as ffff:fff1.
  EXPECT_TRUE(std::any_of(in_a.begin(), in_a.end(), [](const Reading& r) {
    return r.kind == "ingress" && r.parent == "ffff:fff1";
  }));
  EXPECT_TRUE(
      std::any_of(in_a.begin(), in_a.end(), [](const Reading& r) { return r.kind == "mq"; }));
  EXPECT_TRUE(HasTraffic(TcQdiscs(topo().b.name()), "tbf"));
}

TEST_F(KernelTest, ClassDumpMatchesTc) {
  // The minimum follows from the topology: three htb classes (1:1, 1:10 and 1:20) on the first
  // link, and one mq class for each of the four transmit queues on the second. For the tbf link
  // the minimum is zero, so there the comparison with tc alone counts.
  const struct {
    std::string ns, dev;
    std::size_t at_least;
  } cases[] = {{topo().a.name(), topo().va, 3},
               {topo().a.name(), topo().ma, 4},
               {topo().b.name(), topo().vb, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    auto connection = kernel_.Connect(c.ns);
    ASSERT_TRUE(connection) << connection.error().message;
    auto links = connection.value()->ListLinks();
    ASSERT_TRUE(links) << links.error().message;
    const auto link = std::find_if(links.value().begin(), links.value().end(),
                                   [&](const LinkEntry& l) { return l.name == c.dev; });
    // Fatal, because the lambda below dereferences the iterator.
    ASSERT_NE(link, links.value().end());
    std::vector<Reading> mine, reference;
    ReadSteady(
        [&] {
          auto dump = ReadDump(*connection.value(), {*link}, TcDumps{false, true});
          EXPECT_TRUE(dump) << dump.error().message;
          return FromDump(dump ? dump.value() : TcObjects{}, links.value(), false);
        },
        [&] { return TcClasses(c.ns, c.dev); }, mine, reference);
    EXPECT_EQ(mine, reference);
    EXPECT_GE(mine.size(), c.at_least);
  }
  EXPECT_TRUE(HasTraffic(TcClasses(topo().a.name(), topo().va), "htb"));
}

// The inode number behind the ns/net link identifies a namespace, so two threads share one when
// their numbers are equal. Zero stands for a link that could not be read.
ino_t NetNsOf(const std::string& thread) {
  struct stat info {};
  return ::stat(fmt::format("/proc/{}/ns/net", thread).c_str(), &info) == 0 ? info.st_ino : 0;
}

// Namespaces belong to threads, and /proc/self would answer for the main thread whichever thread
// asks.
ino_t NetNsOfThisThread() { return NetNsOf("thread-self"); }

// The namespace of every thread of the program that is not `home`.
std::vector<std::string> ThreadsAway(ino_t home) {
  std::vector<std::string> away;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Relative to /proc, since NetNsOf adds that prefix.
    const std::string thread = "self/task/" + task.path().filename().string();
    if (NetNsOf(thread) != home) away.push_back(thread);
  }
  return away;
}

// Neither the caller nor the thread that made the socket stays in the
// namespace entered: no thread holds it once its sockets are closed.
TEST_F(KernelTest, CallerKeepsItsNamespace) {
  const ino_t before = NetNsOfThisThread();
  // Zero would mean that the link was unreadable, and the later comparisons could then hold
  // without proving anything.
  ASSERT_NE(before, 0U);
  auto connection = kernel_.Connect(topo().a.name());
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_EQ(NetNsOfThisThread(), before);
  // Connect has returned by now, so a helper thread still sitting in the entered namespace would
  // be listed here.
  EXPECT_THAT(ThreadsAway(before), ::testing::IsEmpty());

  // The socket lives in the test namespace: its link dump shows the test's links.
  auto links = connection.value()->ListLinks();
  ASSERT_TRUE(links) << links.error().message;
  std::vector<std::string> names;
  for (const auto& link : links.value()) {
    names.push_back(link.name);
  }
  // The peers of the two veth links were created in the other namespace and must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", topo().va, topo().ma}));
  // The lookup runs in the calling thread's namespace, where 0 means that no such interface
  // exists.
  EXPECT_EQ(if_nametoindex(topo().va.c_str()), 0U) << "the test link leaked into this namespace";
  EXPECT_EQ(NetNsOfThisThread(), before);
}

TEST_F(KernelTest, ListsNamespacesAndInterfaces) {
  auto namespaces = kernel_.NetNamespaces();
  ASSERT_TRUE(namespaces) << namespaces.error().message;
  std::vector<std::string> names;
  for (const auto& entry : namespaces.value().entries) names.push_back(entry.name);
  ASSERT_FALSE(names.empty());
  // The machine may have other namespaces, so the test fixes the position of "default" and looks
  // for its own two anywhere in the list.
  EXPECT_EQ(names.back(), "default");
  for (const std::string& ns : {topo().a.name(), topo().b.name()}) {
    EXPECT_NE(std::find(names.begin(), names.end(), ns), names.end()) << ns;
  }

  const auto shown = RunCommand("ip -n " + topo().b.name() + " -j link show");
  std::vector<std::pair<uint32_t, std::string>> expected;
  for (const auto& link : nlohmann::json::parse(shown.output)) {
    const auto flags = link.at("flags");
    // Both sides leave out the loopback link by its flag, not by its name or index.
    if (std::find(flags.begin(), flags.end(), "LOOPBACK") == flags.end()) {
      expected.emplace_back(link.at("ifindex").get<uint32_t>(), link.at("ifname"));
    }
  }
  auto connection = kernel_.Connect(topo().b.name());
  ASSERT_TRUE(connection) << connection.error().message;
  auto listed = connection.value()->ListLinks();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& link : listed.value()) {
    if ((link.flags & IFF_LOOPBACK) == 0) got.emplace_back(link.index, link.name);
  }
  EXPECT_EQ(got, expected);
  // The far ends of the two veth pairs. The count keeps two empty lists from passing as equal.
  EXPECT_EQ(got.size(), 2U);
}

}  // namespace
}  // namespace shaperstat::tc
