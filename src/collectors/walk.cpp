#include "collectors/walk.hpp"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <string_view>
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

// Kinds whose class dump is always empty: no class operations, or (ingress,
// clsact) class operations that list nothing.
bool HasNoClasses(std::string_view kind) {
  static constexpr std::array<std::string_view, 11> kKinds{
      "noqueue", "pfifo_fast", "pfifo",  "bfifo",   "pfifo_head_drop", "fq",
      "codel",   "pie",        "fq_pie", "ingress", "clsact"};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

// False when the link's qdiscs, as the qdisc dump lists them, are flow
// qdiscs or qdiscs without classes only: then its class dump would hold
// nothing but flow classes.
bool MayHaveOtherThanFlowClasses(const tc::TcObjects& qdiscs, uint32_t ifindex) {
  return std::any_of(qdiscs.begin(), qdiscs.end(), [&](const tc::TcObject& qdisc) {
    return qdisc.ifindex == ifindex && !IsFlowKind(qdisc.kind) && !HasNoClasses(qdisc.kind);
  });
}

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
  for (const auto& ns : names) {
    if (!filters_.namespaces.Admits(ns)) {
      SLOG_DEBUG("Skipping netns {}: left out by the namespace filters", ns);
      continue;
    }
    WalkNamespace(kernel, ns);
  }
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
  const tc::Links listed = AdmittedLinks(WithoutLoopback(std::move(links).value()), ns);
  if (listed.empty()) return;
  std::optional<tc::TcObjects> qdiscs;
  if (!route(ObjectKind::kQdisc).empty()) qdiscs = WalkQdiscs(*connection.value(), ns, listed);
  if (!route(ObjectKind::kClass).empty()) {
    WalkClasses(*connection.value(), ns, LinksWithClassesToRead(listed, qdiscs));
  }
}

std::optional<tc::TcObjects> Walk::WalkQdiscs(tc::NamespaceConnection& connection,
                                              const std::string& ns, const tc::Links& links) {
  // One dump holds the qdiscs of every link of the namespace.
  auto qdiscs = connection.DumpQdiscs();
  if (!qdiscs) {
    SLOG_WARN("Get qdiscs in netns {} failed: {}", ns, qdiscs.error().message);
    return std::nullopt;
  }
  const LinksByIndex listed(links);
  for (const tc::TcObject& qdisc : qdiscs.value()) {
    if (const tc::LinkEntry* link = listed.Find(qdisc.ifindex)) {
      Hand(ObjectKind::kQdisc, ns, *link, qdisc);
    }
  }
  return std::move(qdiscs).value();
}

void Walk::WalkClasses(tc::NamespaceConnection& connection, const std::string& ns,
                       const tc::Links& links) {
  for (const tc::LinkEntry& link : links) {
    const auto classes = connection.DumpClasses(link.index);
    if (!classes) {
      SLOG_WARN("Get classes in netns {} failed: {}", ns, classes.error().message);
      continue;
    }
    for (const tc::TcObject& object : classes.value()) {
      if (!filters_.flow_classes && IsFlowKind(object.kind)) continue;
      Hand(ObjectKind::kClass, ns, link, object);
    }
  }
}

tc::Links Walk::AdmittedLinks(tc::Links links, const std::string& ns) const {
  std::erase_if(links, [&](const tc::LinkEntry& link) {
    if (filters_.devices.Admits(link.name)) return false;
    SLOG_DEBUG("Skipping device {} in netns {}: left out by the device filters", link.name, ns);
    return true;
  });
  return links;
}

tc::Links Walk::LinksWithClassesToRead(const tc::Links& links,
                                       const std::optional<tc::TcObjects>& qdiscs) const {
  if (filters_.flow_classes || !qdiscs) return links;
  tc::Links reading;
  for (const tc::LinkEntry& link : links) {
    if (MayHaveOtherThanFlowClasses(*qdiscs, link.index)) reading.push_back(link);
  }
  return reading;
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
