// The collection walk, the shared reading of one scrape, the registry's guard
// and the common qdisc and class statistics, on a kernel made of data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "collectors/build_info.hpp"
#include "collectors/common_stats.hpp"
#include "collectors/discipline_collector.hpp"
#include "collectors/registry.hpp"
#include "fake_kernel.hpp"
#include "support/log_capture.hpp"

namespace shaperstat::collectors {
namespace {

using shaperstat::testing::FakeKernel;
using shaperstat::testing::FakeNamespace;
using shaperstat::testing::Link;
using shaperstat::testing::LogCapture;
using shaperstat::testing::Loopback;
using shaperstat::testing::Object;
using shaperstat::testing::WithStats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct VectorSink : metrics::SampleSink {
  std::vector<metrics::Sample> samples;
  void Push(metrics::Sample sample) override { samples.push_back(std::move(sample)); }
};

// "name{v1,v2,...} value" for comparing whole collections.
std::vector<std::string> Render(const std::vector<metrics::Sample>& samples) {
  std::vector<std::string> lines;
  for (const auto& sample : samples) {
    std::string line = sample.desc->name + "{";
    for (const auto& value : sample.label_values.values()) line += value + ",";
    line += "} " + std::to_string(static_cast<long long>(sample.value));
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Names(const std::vector<metrics::Sample>& samples) {
  std::vector<std::string> names;
  for (const auto& sample : samples) names.push_back(sample.desc->name);
  return names;
}

Registry MakeRegistry(FakeKernel& kernel, bool shared_reading) {
  return Registry([&kernel, shared_reading]() -> std::unique_ptr<Source> {
    if (shared_reading) return std::make_unique<ScrapeReading>(kernel);
    return std::make_unique<DirectSource>(kernel);
  });
}

// Two namespaces and "default": ns-a has an HTB tree on one veth and an
// fq_codel qdisc carrying its record on another; ns-b cannot list its links;
// in "default" the class dump of one link fails.
FakeKernel Host() {
  FakeKernel kernel;
  FakeNamespace a;
  a.links = {Loopback(), Link(5, "veth-a"), Link(6, "veth-b")};
  a.qdiscs = {WithStats(Object(5, "htb", 0x10000, 0xFFFFFFFF), 1000),
              WithStats(Object(5, "pfifo", 0x20000, 0x10010), 800),
              WithStats(Object(6, "fq_codel", 0x80010000, 0xFFFFFFFF), 77),
              WithStats(Object(1, "noqueue", 0, 0xFFFFFFFF), 0)};
  a.qdiscs[2].xstats = tc::Bytes(40, 0);
  a.qdiscs[2].xstats->at(4) = 9;  // maxpacket
  a.classes[5] = {WithStats(Object(5, "htb", 0x10010, 0x10000), 900),
                  WithStats(Object(5, "htb", 0x10020, 0x10000), 100)};
  FakeNamespace b;
  b.links_error = "netlink receive: operation not permitted";
  FakeNamespace host;
  host.links = {Loopback(), Link(2, "eth0"), Link(3, "eth1")};
  host.qdiscs = {WithStats(Object(2, "mq", 0x10000, 0xFFFFFFFF), 50),
                 WithStats(Object(2, "pfifo_fast", 0, 0x10001), 25),
                 WithStats(Object(2, "pfifo_fast", 0, 0x10002), 25),
                 WithStats(Object(3, "ingress", 0xFFFF0000, 0xFFFFFFF1), 0)};
  host.class_errors[3] = "no such device";
  kernel.namespaces = {{"ns-a", a}, {"ns-b", b}, {"default", host}};
  return kernel;
}

TEST(SharedReading, GivesTheSameSamplesAndLogLinesAsIndependentWalks) {
  FakeKernel direct_kernel = Host();
  FakeKernel shared_kernel = Host();
  Registry direct = MakeRegistry(direct_kernel, false);
  Registry shared = MakeRegistry(shared_kernel, true);
  RegisterAll(direct);
  RegisterAll(shared);

  VectorSink direct_sink, shared_sink;
  std::vector<std::string> direct_log, shared_log;
  {
    LogCapture capture;
    direct.Collect(direct_sink);
    direct_log = capture.Lines();
  }
  {
    LogCapture capture;
    shared.Collect(shared_sink);
    shared_log = capture.Lines();
  }
  EXPECT_EQ(Render(direct_sink.samples), Render(shared_sink.samples));
  EXPECT_EQ(direct_log, shared_log);
  // Thirteen walks, each warning once for ns-b and the class walk once for eth1.
  EXPECT_EQ(std::count(shared_log.begin(), shared_log.end(),
                       "warning: Get interface in netns ns-b failed: netlink receive: operation "
                       "not permitted"),
            13);
  EXPECT_EQ(std::count(shared_log.begin(), shared_log.end(),
                       "warning: Get classes in netns default failed: no such device"),
            1);
  EXPECT_EQ(
      std::count(shared_log.begin(), shared_log.end(), "info: Start collecting qdisc metrics"), 13);
}

TEST(SharedReading, ReadsEachNamespaceLinkListQdiscDumpAndClassDumpOnce) {
  FakeKernel kernel = Host();
  Registry registry = MakeRegistry(kernel, true);
  RegisterAll(registry);
  VectorSink sink;
  LogCapture quiet;
  registry.Collect(sink);

  EXPECT_EQ(kernel.calls.namespaces, 1);
  EXPECT_EQ(kernel.calls.links,
            (std::map<std::string, int>{{"ns-a", 1}, {"ns-b", 1}, {"default", 1}}));
  EXPECT_EQ(kernel.calls.qdiscs, (std::map<std::string, int>{{"ns-a", 1}, {"default", 1}}));
  std::map<std::pair<std::string, uint32_t>, int> classes{
      {{"ns-a", 5}, 1}, {{"ns-a", 6}, 1}, {{"default", 2}, 1}, {{"default", 3}, 1}};
  EXPECT_EQ(kernel.calls.classes, classes);

  // A second scrape reads the kernel again: nothing is kept between scrapes.
  registry.Collect(sink);
  EXPECT_EQ(kernel.calls.namespaces, 2);
  EXPECT_EQ(kernel.calls.qdiscs["ns-a"], 2);
}

TEST(Walk, LogsAndSkipsWhatFails) {
  struct Case {
    const char* name;
    std::function<void(FakeKernel&)> change;
    std::vector<std::string> expected_log;
  };
  const std::vector<Case> cases = {
      {"namespace list fails",
       [](FakeKernel& k) { k.namespaces_error = "open /var/run/netns: permission denied"; },
       {"info: Start collecting qdisc metrics", "info: get net namespace list",
        "warning: Get net namespace list failed: open /var/run/netns: permission denied"}},
      {"no namespace",
       [](FakeKernel& k) { k.namespaces.clear(); },
       {"info: Start collecting qdisc metrics", "info: get net namespace list",
        "info: No net namespace found"}},
      {"qdisc dump fails",
       [](FakeKernel& k) { k.namespaces[0].second.qdiscs_error = "message truncated"; },
       {"info: Start collecting qdisc metrics", "info: get net namespace list",
        "warning: Get qdiscs in netns ns-a failed: message truncated",
        "warning: Get qdiscs in netns ns-a failed: message truncated",
        "warning: Get interface in netns ns-b failed: netlink receive: operation not permitted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel = Host();
    c.change(kernel);
    ScrapeReading reading(kernel);
    VectorSink sink;
    LogCapture capture(spdlog::level::info);
    CommonStatsCollector qdiscs(QdiscTable());
    Scrape scrape{sink, reading};
    qdiscs.Collect(scrape);
    EXPECT_EQ(capture.Lines(), c.expected_log);
  }
}

TEST(Walk, CollectsEveryNamespaceInListOrderWithoutLoopback) {
  FakeKernel kernel = Host();
  ScrapeReading reading(kernel);
  VectorSink sink;
  LogCapture quiet;
  CommonStatsCollector qdiscs(QdiscTable());
  Scrape scrape{sink, reading};
  qdiscs.Collect(scrape);

  std::vector<std::string> seen;  // namespace/device/kind/handle/parent of each bytes sample
  for (const auto& sample : sink.samples) {
    if (sample.desc->name != "qdisc_bytes_total") continue;
    const auto& v = sample.label_values;
    seen.push_back(v[0] + "/" + v[1] + "/" + v[2] + "/" + v[3] + "/" + v[4]);
  }
  EXPECT_THAT(seen, ElementsAre("ns-a/veth-a/htb/1:/root", "ns-a/veth-a/pfifo/2:/1:10",
                                "ns-a/veth-b/fq_codel/8001:/root", "default/eth0/mq/1:/root",
                                "default/eth0/pfifo_fast/0:/1:1", "default/eth0/pfifo_fast/0:/1:2",
                                "default/eth1/ingress/ffff:/ffff:fff1"));
}

// A qdisc dump is split by interface where it lies; an interface whose qdiscs
// come in two runs still gets all of them, in dump order.
TEST(QdiscsByLink, GivesEachInterfaceItsQdiscsInDumpOrder) {
  struct Case {
    const char* what;
    std::vector<uint32_t> dump_ifindexes;  // handle i+1 for the i-th qdisc
    std::map<uint32_t, std::vector<uint32_t>> expected_handles;
  };
  const std::vector<Case> cases{
      {"runs", {7, 7, 3, 9}, {{7, {1, 2}}, {3, {3}}, {9, {4}}, {4, {}}}},
      {"one interface twice", {3, 5, 3, 3, 8}, {{3, {1, 3, 4}}, {5, {2}}, {8, {5}}, {1, {}}}},
      {"empty", {}, {{1, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tc::TcObjects dump(c.dump_ifindexes.size());
    for (std::size_t i = 0; i < dump.size(); ++i) {
      dump[i].ifindex = c.dump_ifindexes[i];
      dump[i].handle = static_cast<uint32_t>(i + 1);
    }
    const QdiscsByLink split(std::move(dump));
    for (const auto& [ifindex, handles] : c.expected_handles) {
      std::vector<uint32_t> got;
      for (const tc::TcObject& object : split.Of(ifindex)) got.push_back(object.handle);
      EXPECT_EQ(got, handles) << "interface " << ifindex;
    }
  }
}

TEST(Walk, DirectoryEntryNamedDefaultIsSkippedWithAWarning) {
  FakeKernel kernel = Host();
  kernel.namespaces.insert(kernel.namespaces.begin(), {"default", FakeNamespace{}});
  ScrapeReading reading(kernel);
  LogCapture capture;
  auto names = reading.NetNamespaces();
  ASSERT_TRUE(names);
  EXPECT_THAT(names.value(), ElementsAre("ns-a", "ns-b", "default"));
  EXPECT_THAT(capture.Text(), HasSubstr("Skipping netns entry \"default\""));
}

struct CommonCase {
  const char* name;
  bool stats;
  bool stats2;
  std::vector<std::string> qdisc_order;
  std::vector<std::string> class_order;
};

TEST(CommonStats, EmitsInTheOrderTheirStatisticsAllow) {
  const std::vector<CommonCase> cases = {
      {"both",
       true,
       true,
       {"qdisc_requeues_total", "qdisc_bytes_total", "qdisc_packets_total", "qdisc_drops_total",
        "qdisc_overlimits_total", "qdisc_qlen_total", "qdisc_backlog_total", "qdisc_bps",
        "qdisc_pps"},
       {"class_requeue_total", "class_bytes_total", "class_packets_total", "class_backlog_total",
        "class_drops_total", "class_overlimits_total", "class_qlen_total", "class_bps",
        "class_pps"}},
      {"stats2 only",
       false,
       true,
       {"qdisc_requeues_total", "qdisc_bytes_total", "qdisc_packets_total", "qdisc_drops_total",
        "qdisc_overlimits_total", "qdisc_qlen_total", "qdisc_backlog_total"},
       {"class_requeue_total", "class_bytes_total", "class_packets_total", "class_backlog_total",
        "class_drops_total", "class_overlimits_total", "class_qlen_total"}},
      {"stats only",
       true,
       false,
       {"qdisc_bytes_total", "qdisc_packets_total", "qdisc_drops_total", "qdisc_overlimits_total",
        "qdisc_qlen_total", "qdisc_backlog_total", "qdisc_bps", "qdisc_pps"},
       {"class_bytes_total", "class_packets_total", "class_backlog_total", "class_drops_total",
        "class_overlimits_total", "class_qlen_total", "class_bps", "class_pps"}},
      {"neither", false, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::TcObject object = WithStats(Object(5, "htb", 0x10010, 0x10000), 1000);
    if (!c.stats) object.stats.reset();
    if (!c.stats2) object.stats2.reset();
    FakeKernel kernel;
    FakeNamespace ns;
    ns.links = {Link(5, "veth0")};
    ns.qdiscs = {object};
    ns.classes[5] = {object};
    kernel.namespaces = {{"default", ns}};

    for (const auto* table : {&QdiscTable(), &ClassTable()}) {
      ScrapeReading reading(kernel);
      VectorSink sink;
      LogCapture capture;
      CommonStatsCollector collector(*table);
      Scrape scrape{sink, reading};
      collector.Collect(scrape);
      EXPECT_EQ(Names(sink.samples), table == &QdiscTable() ? c.qdisc_order : c.class_order);
      const std::string debug = std::string("stats2 struct is empty for this ") +
                                std::string(table->noun) + std::string(table->noun) + "{";
      EXPECT_EQ(capture.Text().find(debug) != std::string::npos, !c.stats2) << capture.Text();
    }
  }
}

TEST(CommonStats, TakesCountersFromStatsRequeuesFromStats2AndTheWidePacketCount) {
  tc::TcObject object = Object(2, "tbf", 0x10000, 0xFFFFFFFF);
  object.stats = tc::TcStats{1ULL << 40, 4294967295U, 3, 4, 5, 6, 7, 8};
  object.stats2 = tc::TcStats2{1, 2, 30, 40, 50, 60, 70, 4294967296ULL + 5};
  FakeKernel kernel;
  FakeNamespace ns;
  ns.links = {Link(2, "eth0")};
  ns.qdiscs = {object};
  kernel.namespaces = {{"default", ns}};
  ScrapeReading reading(kernel);
  VectorSink sink;
  LogCapture quiet;
  CommonStatsCollector collector(QdiscTable());
  Scrape scrape{sink, reading};
  collector.Collect(scrape);

  std::map<std::string, double> values;
  for (const auto& sample : sink.samples) values[sample.desc->name] = sample.value;
  EXPECT_EQ(values["qdisc_requeues_total"], 60);
  EXPECT_EQ(values["qdisc_bytes_total"], static_cast<double>(1ULL << 40));
  EXPECT_EQ(values["qdisc_packets_total"], 4294967301.0);  // the 64-bit count
  EXPECT_EQ(values["qdisc_drops_total"], 3);
  EXPECT_EQ(values["qdisc_overlimits_total"], 4);
  EXPECT_EQ(values["qdisc_bps"], 5);
  EXPECT_EQ(values["qdisc_pps"], 6);
  EXPECT_EQ(values["qdisc_qlen_total"], 7);
  EXPECT_EQ(values["qdisc_backlog_total"], 8);
}

// A collector that emits one sample and then fails.
class FailingHalfway : public Metric {
 public:
  void Collect(Scrape& scrape) override {
    metric_.collect(scrape.sink, 1, {"kept"});
    metric_.collect(scrape.sink, 2, {"one", "too many"});
  }

 private:
  baseMetrics metric_{"failing_metric", "fails after one sample", {"label"}};
};

TEST(Registry, GuardKeepsEarlierSamplesLogsTheFailureAndRunsTheNextCollector) {
  FakeKernel kernel = Host();
  Registry registry = MakeRegistry(kernel, true);
  registry.Register(NewBuildInfo("exporter_build_info", "exporter build info",
                                 {"version", "revision", "branch", "goversion"}));
  registry.Register(std::make_shared<FailingHalfway>());
  registry.Register(NewQdisc());
  VectorSink sink;
  LogCapture capture;
  registry.Collect(sink);

  ASSERT_GE(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples[0].desc->name, "exporter_build_info");
  EXPECT_EQ(sink.samples[1].desc->name, "failing_metric");
  EXPECT_EQ(sink.samples[1].label_values, std::vector<std::string>{"kept"});
  EXPECT_EQ(sink.samples.back().desc->name, "qdisc_pps");
  const auto lines = capture.Lines();
  const auto panics = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("warning: collector panic recovered: ");
  });
  EXPECT_EQ(panics, 1);
  EXPECT_THAT(capture.Text(), HasSubstr("failing_metric"));
}

TEST(Registry, WithoutCollectorsYieldsNothingAndReadsNothing) {
  FakeKernel kernel = Host();
  Registry registry = MakeRegistry(kernel, true);
  VectorSink sink;
  LogCapture capture;
  registry.Collect(sink);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(kernel.calls.namespaces, 0);
}

TEST(Registry, InvalidUtf8NamesAreEscapedAndCostNoSample) {
  FakeKernel kernel;
  FakeNamespace ns;
  ns.links = {Link(2, "bad\xff"), Link(3, "good")};
  ns.qdiscs = {WithStats(Object(2, "tbf", 0x10000, 0xFFFFFFFF), 1),
               WithStats(Object(3, "tbf", 0x10000, 0xFFFFFFFF), 1)};
  FakeNamespace odd = ns;
  kernel.namespaces = {{"odd\xfe", odd}, {"default", ns}};
  Registry registry = MakeRegistry(kernel, true);
  registry.Register(NewQdisc());
  VectorSink sink;
  LogCapture capture;
  registry.Collect(sink);
  std::set<std::pair<std::string, std::string>> objects;
  for (const auto& sample : sink.samples) {
    if (sample.desc->name == "qdisc_bytes_total") {
      objects.emplace(sample.label_values[0], sample.label_values[1]);
    }
  }
  using Named = std::pair<std::string, std::string>;
  EXPECT_THAT(objects, ElementsAre(Named{"default", R"(bad\xff)"}, Named{"default", "good"},
                                   Named{R"(odd\xfe)", R"(bad\xff)"}, Named{R"(odd\xfe)", "good"}));
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("collector panic recovered")));
}

TEST(BuildInfo, EmitsOneSampleWithTheBuildIdentity) {
  auto info = NewBuildInfo("exporter_build_info", "exporter build info",
                           {"version", "revision", "branch", "goversion"});
  FakeKernel kernel;
  kernel.namespaces_error = "not read";
  ScrapeReading reading(kernel);
  VectorSink sink;
  Scrape scrape{sink, reading};
  info->Collect(scrape);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].value, 1);
  EXPECT_EQ(sink.samples[0].label_values.size(), 4u);
  EXPECT_EQ(sink.samples[0].label_values[0], "1.0.0");
  EXPECT_THAT(sink.samples[0].label_values[3], ::testing::Not(::testing::IsEmpty()));
  EXPECT_EQ(kernel.calls.namespaces, 0);
}

TEST(DisciplineCollector, ExportsOnlyItsKindWithHandleAndParentAndSkipsUnreadableRecords) {
  const DisciplineTable* fq_codel = nullptr;
  for (const auto* table : DisciplineTables()) {
    if (table->kind == "fq_codel") fq_codel = table;
  }
  ASSERT_NE(fq_codel, nullptr);
  FakeKernel kernel;
  FakeNamespace ns;
  ns.links = {Link(2, "eth0")};
  auto readable = WithStats(Object(2, "fq_codel", 0x80010000, 0x10001), 1);
  readable.xstats = tc::Bytes(40, 0);
  auto second = readable;
  second.parent = 0x10002;
  second.handle = 0x80020000;
  auto short_record = readable;
  short_record.handle = 0x80030000;
  short_record.xstats = tc::Bytes(12, 0);
  auto other_kind = readable;
  other_kind.kind = "FQ_CODEL";
  ns.qdiscs = {readable, short_record, other_kind, second};
  kernel.namespaces = {{"default", ns}};
  ScrapeReading reading(kernel);
  VectorSink sink;
  LogCapture capture;
  DisciplineCollector collector(*fq_codel);
  Scrape scrape{sink, reading};
  collector.Collect(scrape);

  ASSERT_EQ(sink.samples.size(), 2 * fq_codel->fields.size());
  EXPECT_EQ(sink.samples[0].label_values,
            (std::vector<std::string>{"default", "eth0", "fq_codel", "8001:", "1:1"}));
  EXPECT_EQ(sink.samples.back().label_values[3], "8002:");
  EXPECT_THAT(capture.Text(), HasSubstr("hold no readable record (12 bytes)"));
}

}  // namespace
}  // namespace shaperstat::collectors
