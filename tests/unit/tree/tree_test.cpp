// The tree as the page reads it, from a kernel made of data: each object
// under the one the kernel links it to, names kept as they are, rates of the
// counters between two readings, and readings shared within a second.

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/registry.hpp"
#include "collectors/selection.hpp"
#include "config/config.hpp"
#include "support/fake_kernel.hpp"
#include "tree/reading.hpp"
#include "tree/tree_json.hpp"
#include "tree/tree_source.hpp"
#include "unit/collectors/cake_statistics.hpp"

namespace shaperstat::tree {
namespace {

using nlohmann::json;
using shaperstat::testing::FakeKernel;
using shaperstat::testing::FakeNamespace;
using shaperstat::testing::Link;
using shaperstat::testing::Loopback;
using shaperstat::testing::Object;
using shaperstat::testing::WithStats;

const std::string kDevice = "<b>\"x\\";
const std::string kNamespace = "odd\"ns<i>";

// An htb tree with an fq_codel leaf, a filter on the root, an ingress qdisc and
// two classes that name each other as parent; `leaf` and `inner` are the byte
// counters of classes 1:10 and 1:1.
FakeNamespace Shaper(uint64_t leaf, uint64_t inner) {
  FakeNamespace ns;
  ns.links = {Loopback(), Link(2, kDevice)};
  ns.qdiscs = {WithStats(Object(2, "htb", 0x10000, TC_H_ROOT), leaf),
               WithStats(Object(2, "fq_codel", 0x100000, 0x10010), leaf),
               WithStats(Object(2, "ingress", 0xFFFF0000, TC_H_INGRESS), 0)};
  ns.classes[2] = {WithStats(Object(2, "htb", 0x10001, TC_H_ROOT), inner),
                   WithStats(Object(2, "htb", 0x10010, 0x10001), leaf),
                   WithStats(Object(2, "htb", 0x10002, 0x10003), 0),
                   WithStats(Object(2, "htb", 0x10003, 0x10002), 0)};
  tc::TcObject filter = Object(2, "matchall", 1, 0x10000);
  filter.info = (uint32_t{1} << 16) | htons(ETH_P_ALL);
  filter.options = collectors::cake_nest::Number<uint32_t>(TCA_MATCHALL_CLASSID, 0x10010);
  ns.filters[{2, 0x10000}] = {filter};
  return ns;
}

collectors::Selection FiltersOn() {
  config::Selection chosen;
  chosen.Collectors = {{"filters", true}};
  auto selection = collectors::MakeSelection(chosen);
  EXPECT_TRUE(selection);
  return selection ? std::move(selection).value() : collectors::Selection{};
}

struct Exporter {
  explicit Exporter(FakeKernel& kernel) : registry(kernel, FiltersOn().filters) {
    collectors::RegisterAll(registry, FiltersOn());
  }
  collectors::Registry registry;
};

// Every node of a device by its path of "object handle" steps from the top.
void Paths(const json& nodes, const std::string& above, std::map<std::string, json>& paths) {
  for (const json& node : nodes) {
    const std::string path =
        above + node["object"].get<std::string>() + " " + node["handle"].get<std::string>();
    EXPECT_FALSE(paths.contains(path)) << path << " shown twice";
    paths[path] = node;
    Paths(node.value("children", json::array()), path + " / ", paths);
  }
}

const json& Namespace(const json& tree, const std::string& name) {
  for (const json& ns : tree["namespaces"]) {
    if (ns["name"] == name) return ns;
  }
  ADD_FAILURE() << "no namespace " << name << " in " << tree.dump();
  static const json none = json::object();
  return none;
}

std::map<std::string, json> DevicePaths(const json& tree) {
  std::map<std::string, json> paths;
  const json& devices = Namespace(tree, kNamespace)["devices"];
  EXPECT_EQ(1u, devices.size());
  if (devices.size() != 1) return paths;
  EXPECT_EQ(kDevice, devices[0]["name"]);
  Paths(devices[0]["nodes"], "", paths);
  return paths;
}

TEST(Tree, NestsEachObjectUnderWhatTheKernelLinksItToAndKeepsNamesAsText) {
  FakeKernel kernel;
  kernel.namespaces = {{kNamespace, Shaper(1000, 2000)}};
  kernel.namespaces.push_back({"gone", FakeNamespace{}});
  kernel.namespaces.back().second.connect_error = "No such file or directory";
  Exporter exporter(kernel);
  const std::string text = TreeJson(Read(exporter.registry), nullptr);
  const json tree = json::parse(text);

  std::map<std::string, json> paths = DevicePaths(tree);
  for (const char* path : {"qdisc 1:", "qdisc 1: / class 1:1", "qdisc 1: / class 1:1 / class 1:10",
                           "qdisc 1: / class 1:1 / class 1:10 / qdisc 10:", "qdisc ffff:"}) {
    EXPECT_TRUE(paths.contains(path)) << path << " in " << text;
  }
  const json& leaf = paths["qdisc 1: / class 1:1 / class 1:10"];
  EXPECT_EQ("htb", leaf["kind"]);
  EXPECT_EQ("1:1", leaf["parent"]);
  EXPECT_FALSE(leaf.contains("labels")) << "a class has no labels beyond those shown";
  EXPECT_EQ(1000, leaf["values"]["bytes_total"]);
  EXPECT_FALSE(leaf.contains("rates")) << "no rates on the first reading";
  EXPECT_EQ(nullptr, tree["interval_seconds"]);
  // The filter hangs on the qdisc that holds it.
  const auto filter = std::find_if(paths.begin(), paths.end(), [](const auto& entry) {
    return entry.first.starts_with("qdisc 1: / filter ");
  });
  ASSERT_NE(paths.end(), filter) << text;
  EXPECT_EQ("matchall", filter->second["kind"]);
  EXPECT_EQ((json{{"chain", "0"}, {"prio", "1"}}), filter->second["labels"]);
  // Two classes that name each other are each shown once, neither lost.
  int loop = 0;
  for (const auto& [path, node] : paths) loop += node["handle"] == "1:2" || node["handle"] == "1:3";
  EXPECT_EQ(2, loop) << text;
  // Names are data: markup and quotes stay text, escaped only as JSON.
  EXPECT_EQ(std::string::npos, text.find("<b>\"")) << "a quote left unescaped";
  EXPECT_FALSE(Namespace(tree, "gone")["ok"]);
  EXPECT_TRUE(Namespace(tree, kNamespace)["ok"]);
}

TEST(Tree, RatesAreCounterDifferencesOverTheIntervalAndNoneAfterAReset) {
  FakeKernel kernel;
  kernel.namespaces = {{kNamespace, Shaper(1000, 50000)}};
  Exporter exporter(kernel);
  const Reading first = Read(exporter.registry);
  kernel.namespaces[0].second = Shaper(1000 + 625000, 10);  // 1:1 made anew
  const Reading second = Read(exporter.registry);
  const json tree = json::parse(TreeJson(second, &first));

  const double seconds = tree["interval_seconds"].get<double>();
  ASSERT_GT(seconds, 0);
  std::map<std::string, json> paths = DevicePaths(tree);
  const json& leaf = paths["qdisc 1: / class 1:1 / class 1:10"];
  EXPECT_NEAR(625000, leaf["rates"]["bytes_total"].get<double>() * seconds, 1e-6);
  EXPECT_EQ(0, leaf["rates"]["packets_total"]);
  EXPECT_EQ(0, leaf["rates"]["drops_total"]);
  // Levels have no rate, however they moved.
  EXPECT_FALSE(leaf["rates"].contains("backlog_total"));
  EXPECT_FALSE(leaf["rates"].contains("qlen_total"));
  EXPECT_FALSE(paths["qdisc 1: / class 1:1"]["rates"].contains("bytes_total")) << "reset";
  EXPECT_TRUE(paths["qdisc 1: / class 1:1"]["rates"].contains("packets_total"));
}

TEST(Tree, RequestsWithinASecondShareOneReading) {
  FakeKernel kernel;
  kernel.namespaces = {{kNamespace, Shaper(1000, 2000)}};
  Exporter exporter(kernel);
  TreeSource source(exporter.registry);
  const auto first = source.Json();
  const auto second = source.Json();
  EXPECT_EQ(first, second);
  EXPECT_EQ(1, kernel.calls.qdiscs[kNamespace]);
}

}  // namespace
}  // namespace shaperstat::tree
