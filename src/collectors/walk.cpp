#include "collectors/walk.hpp"

#include <net/if.h>

#include <algorithm>
#include <utility>

#include "collectors/guard.hpp"
#include "collectors/object_labels.hpp"
#include "log/log.hpp"
#include "tc/netns.hpp"

namespace shaperstat::collectors {
namespace {

// The namespace list without directory entries named "default": that name
// always means the program's own namespace, which the list carries last.
std::vector<std::string> WithoutClashingDefault(std::vector<std::string> names) {
  if (names.empty()) return names;
  const auto clashing = std::remove(names.begin(), std::prev(names.end()), tc::kDefaultNamespace);
  for (auto it = clashing; it != std::prev(names.end()); ++it) {
    SLOG_WARN(
        "Skipping netns entry \"default\": the name clashes with the program's own namespace, "
        "which is reported as \"default\"");
  }
  names.erase(clashing, std::prev(names.end()));
  return names;
}

tc::Links WithoutLoopback(tc::Links links) {
  std::erase_if(links, [](const tc::LinkEntry& link) { return (link.flags & IFF_LOOPBACK) != 0; });
  return links;
}

// The listed links by interface index.
class LinksByIndex {
 public:
  explicit LinksByIndex(const tc::Links& links) {
    by_index_.reserve(links.size());
    for (const auto& link : links) by_index_.push_back(&link);
    std::sort(by_index_.begin(), by_index_.end(),
              [](const tc::LinkEntry* a, const tc::LinkEntry* b) { return a->index < b->index; });
  }
  // Null for an interface that was not listed.
  const tc::LinkEntry* Find(uint32_t index) const {
    const auto it = std::lower_bound(
        by_index_.begin(), by_index_.end(), index,
        [](const tc::LinkEntry* link, uint32_t wanted) { return link->index < wanted; });
    return it != by_index_.end() && (*it)->index == index ? *it : nullptr;
  }

 private:
  std::vector<const tc::LinkEntry*> by_index_;
};

}  // namespace

void Walk::Add(const ObjectCollector& collector) {
  const ObjectCollector::Takes takes = collector.takes();
  Route& taking = route(takes.objects);
  auto& takers = takes.kind.empty() ? taking.every_kind : taking.by_kind[takes.kind];
  takers.push_back(takers_.size());
  takers_.push_back(Taker{&collector});
}

void Walk::Run(tc::Kernel& kernel) {
  SLOG_INFO("Start collecting qdisc metrics");
  SLOG_INFO("get net namespace list");
  auto namespaces = kernel.NetNamespaces();
  if (!namespaces) {
    SLOG_WARN("Get net namespace list failed: {}", namespaces.error().message);
    return;
  }
  const auto names = WithoutClashingDefault(std::move(namespaces).value());
  if (names.empty()) {
    SLOG_INFO("No net namespace found");
    return;
  }
  for (const auto& ns : names) WalkNamespace(kernel, ns);
}

void Walk::WalkNamespace(tc::Kernel& kernel, const std::string& ns) {
  auto connection = kernel.Connect(ns);
  if (!connection) {
    SLOG_WARN("Get interface in netns {} failed: {}", ns, connection.error().message);
    return;
  }
  auto links = connection.value()->ListLinks();
  if (!links) {
    SLOG_WARN("Get interface in netns {} failed: {}", ns, links.error().message);
    return;
  }
  const tc::Links listed = WithoutLoopback(std::move(links).value());
  if (listed.empty()) return;
  const tc::TcDumps dumps{!route(ObjectKind::kQdisc).empty(), !route(ObjectKind::kClass).empty()};
  if (!dumps.qdiscs && !dumps.classes) return;
  DumpTaker taker(*this, ns, listed);
  connection.value()->ReadTc(listed, dumps, taker);
}

Walk::DumpTaker::DumpTaker(Walk& walk, const std::string& ns, const tc::Links& links)
    : walk_(walk), ns_(ns), links_(links) {}

void Walk::DumpTaker::TakeQdiscs(Result<tc::TcObjects> qdiscs) {
  // One dump holds the qdiscs of every link of the namespace.
  if (!qdiscs) {
    SLOG_WARN("Get qdiscs in netns {} failed: {}", ns_, qdiscs.error().message);
    return;
  }
  const LinksByIndex listed(links_);
  for (const tc::TcObject& qdisc : qdiscs.value()) {
    if (const tc::LinkEntry* link = listed.Find(qdisc.ifindex)) {
      walk_.Hand(ObjectKind::kQdisc, ns_, *link, qdisc);
    }
  }
}

void Walk::DumpTaker::TakeClasses(const tc::LinkEntry& link, Result<tc::TcObjects> classes) {
  if (!classes) {
    SLOG_WARN("Get classes in netns {} failed: {}", ns_, classes.error().message);
    return;
  }
  for (const tc::TcObject& object : classes.value()) {
    walk_.Hand(ObjectKind::kClass, ns_, link, object);
  }
}

void Walk::Hand(ObjectKind kind, const std::string& ns, const tc::LinkEntry& link,
                const tc::TcObject& object) {
  Route& taking = route(kind);
  const auto of_kind = taking.by_kind.find(object.kind);
  const metrics::LabelValues labels = ObjectLabelValues(kind, ns, link, object);
  const WalkItem item{kind, ns, link, object, labels};
  if (of_kind != taking.by_kind.end()) {
    for (std::size_t taker : of_kind->second) Hand(takers_[taker], item);
  }
  for (std::size_t taker : taking.every_kind) Hand(takers_[taker], item);
}

void Walk::Hand(Taker& taker, const WalkItem& item) {
  if (taker.failed) return;
  taker.failed = !RunGuarded([&] { taker.collector->CollectObject(sink_, item); });
}

}  // namespace shaperstat::collectors
