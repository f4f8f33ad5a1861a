/*
 * Turns one walk of the registry's collectors into a Reading. Read first maps descriptors to
 * roles, then hands a ReadingSink to the walk; for each sample the sink looks up the role by the
 * descriptor's address and either notes a health entry or adds the value to a node. Nodes are
 * found by the identity of a shared label set where possible and by label text otherwise, with
 * Reading::index kept in step with nodes. The stored names borrow from the descriptors, so a
 * Reading must keep its snapshot.
 */
#include "tree/reading.hpp"

#include <algorithm>

#include "collectors/common_stats.hpp"
#include "collectors/object_labels.hpp"
#include "collectors/scrape_health.hpp"

namespace shaperstat::tree {
namespace {

using collectors::ObjectKind;

// What a descriptor's samples are to the tree.
struct Role {
  enum { kObject, kNamespaceHealth, kCollectorHealth } what;
  ObjectKind object = ObjectKind::kQdisc;
  bool counter = false;  // counts up: its rate is shown
};

using Roles = std::unordered_map<const metrics::Desc*, Role>;

// Whether a family counts up: a counter, or one of the counters of every
// qdisc and class.
bool CountsUp(const metrics::Desc& desc) {
  if (desc.type == metrics::MetricType::kCounter) return true;
  // A family typed otherwise can still count up, so its name is looked for in the qdisc and class
  // tables, and the row's stat decides.
  for (const auto* table : {&collectors::QdiscTable(), &collectors::ClassTable()}) {
    for (const collectors::CommonRow& row : table->rows) {
      if (row.name == desc.name) return collectors::CountsUp(row.stat);
    }
  }
  return false;
}

// The descriptors of the collectors that take objects, by the objects they
// take, and the health families that name namespaces and collectors.
Roles RolesOf(const collectors::Registry::Snapshot& snapshot) {
  Roles roles;
  std::vector<const metrics::Desc*> descs;
  for (const auto& taker : snapshot.routes.takers()) {
    descs.clear();
    taker.collector->Describe(descs);
    for (const metrics::Desc* desc : descs) {
      // emplace keeps the first entry, so a descriptor met twice keeps the role it got first. The
      // key is the address: a sample finds its role only when it carries this very Desc object.
      roles.emplace(desc, Role{Role::kObject, taker.objects, CountsUp(*desc)});
    }
  }
  descs.clear();
  collectors::ScrapeHealth::Describe(descs);
  for (const metrics::Desc* desc : descs) {
    // Health families other than these two get no role, and PushValue drops their samples.
    if (desc->name == "shaperstat_scrape_namespace_success") {
      roles.emplace(desc, Role{Role::kNamespaceHealth});
    } else if (desc->name == "shaperstat_scrape_collector_success") {
      roles.emplace(desc, Role{Role::kCollectorHealth});
    }
  }
  return roles;
}

// A family's name without the object's prefix ("class_" of "class_bytes_total").
std::string_view ValueName(ObjectKind object, std::string_view name) {
  const std::string_view prefix = collectors::ObjectKindName(object);
  // For a class, class_bytes_total loses the 5 letters of the prefix and the underscore, 6 in all,
  // and leaves bytes_total. A name that is nothing but the prefix, or goes on without an
  // underscore, stays whole. The result is a view into the descriptor's name.
  if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '_') {
    name.remove_prefix(prefix.size() + 1);
  }
  return name;
}

// Room for the families most objects have (the common ones and a table or
// two), made when the node is.
constexpr std::size_t kValuesPerObject = 20;

// Gathers a walk's samples into nodes.
class ReadingSink final : public metrics::SampleSink {
 public:
  ReadingSink(Reading& reading, const Roles& roles, std::size_t expected_nodes)
      : reading_(reading), roles_(roles) {
    held_.reserve(expected_nodes);
    by_labels_.reserve(expected_nodes);
  }

  void Push(metrics::Sample sample) override {
    PushValue(*sample.desc, sample.value, sample.label_values);
  }

  void PushValue(const metrics::Desc& desc, double value,
                 const metrics::LabelValues& labels) override {
    const auto role = roles_.find(&desc);
    if (role == roles_.end() || labels.empty()) return;
    switch (role->second.what) {
      case Role::kNamespaceHealth:
        reading_.namespaces.push_back({labels[0], value == 1});
        return;
      case Role::kCollectorHealth:
        reading_.collectors.push_back({labels[0], value == 1});
        return;
      case Role::kObject:
        Add(role->second, desc, value, labels);
        return;
    }
  }

 private:
  void Add(const Role& role, const metrics::Desc& desc, double value,
           const metrics::LabelValues& labels) {
    const ObjectKind object = role.object;
    const std::size_t own = collectors::ObjectLabelNames(object).size();
    // FindOrAdd takes the first own values as a span, so a shorter set would be read past its end.
    if (labels.size() < own) return;
    Node& node = NodeOf(object, labels, own);
    Series* series = &node.own;
    if (labels.size() > own) series = &NestedOf(node, desc, labels, own);
    series->values.push_back({ValueName(object, desc.name), value, role.counter});
  }

  // Every collector's samples of one object share the label set the walk
  // made for it: a set seen before (held, so that its address is not reused
  // within the reading) finds the node without a key being made.
  Node& NodeOf(ObjectKind object, const metrics::LabelValues& labels, std::size_t own) {
    // Samples of one object that come in a row skip the map lookup. The place is kept as a
    // position, not a pointer, since nodes may move when the vector grows; the reference returned
    // holds only until the next node is added.
    if (labels.SharesWith(last_labels_) && object == last_object_)
      return reading_.nodes[last_node_];
    const std::size_t node = FindOrAdd(object, labels, own);
    last_labels_ = labels;
    last_object_ = object;
    last_node_ = node;
    return reading_.nodes[node];
  }

  std::size_t FindOrAdd(ObjectKind object, const metrics::LabelValues& labels, std::size_t own) {
    const auto seen = by_labels_.find({labels.identity(), object});
    if (seen != by_labels_.end()) return seen->second;
    const std::span<const std::string> values(labels.values().data(), own);
    std::size_t at = reading_.nodes.size();
    // A set at a new address may still name a known object, as when it carries extra labels, so
    // the node is looked for by kind and text before one is made.
    if (const Node* found = reading_.Find(object, values)) {
      at = static_cast<std::size_t>(found - reading_.nodes.data());
    } else {
      reading_.index.emplace(NodeHash(object, values), at);
      Node& node = reading_.nodes.emplace_back(
          Node{object, std::vector<std::string>(values.begin(), values.end()), {}, {}});
      node.own.values.reserve(kValuesPerObject);
    }
    held_.push_back(labels);
    by_labels_.emplace(std::pair{labels.identity(), object}, at);
    return at;
  }

  static Series& NestedOf(Node& node, const metrics::Desc& desc, const metrics::LabelValues& labels,
                          std::size_t own) {
    std::vector<std::pair<std::string_view, std::string>> extra;
    for (std::size_t i = own; i < labels.size() && i < desc.label_names.size(); ++i) {
      extra.emplace_back(desc.label_names[i], labels[i]);
    }
    auto series = std::find_if(node.nested.begin(), node.nested.end(),
                               [&](const Series& s) { return s.labels == extra; });
    if (series != node.nested.end()) return *series;
    return node.nested.emplace_back(Series{std::move(extra), {}});
  }

  Reading& reading_;
  const Roles& roles_;
  struct IdentityHash {
    std::size_t operator()(const std::pair<const void*, ObjectKind>& key) const {
      return std::hash<const void*>()(key.first) ^ static_cast<std::size_t>(key.second);
    }
  };
  metrics::LabelValues last_labels_;
  ObjectKind last_object_ = ObjectKind::kQdisc;
  std::size_t last_node_ = 0;
  std::vector<metrics::LabelValues> held_;
  std::unordered_map<std::pair<const void*, ObjectKind>, std::size_t, IdentityHash> by_labels_;
};

}  // namespace

const Value* Series::Find(std::string_view name) const {
  const auto it =
      std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.name == name; });
  return it == values.end() ? nullptr : &*it;
}

const Node* Reading::Find(ObjectKind object, std::span<const std::string> labels) const {
  // Different objects can share a hash, so each candidate's kind and labels are compared in full.
  // Both this lookup and the insertion in FindOrAdd must go through NodeHash, or nodes would not
  // be found again.
  const auto [first, last] = index.equal_range(NodeHash(object, labels));
  for (auto it = first; it != last; ++it) {
    const Node& node = nodes[it->second];
    if (node.object == object &&
        std::equal(labels.begin(), labels.end(), node.labels.begin(), node.labels.end())) {
      return &node;
    }
  }
  return nullptr;
}

uint64_t NodeHash(ObjectKind object, std::span<const std::string> labels) {
  uint64_t hash = static_cast<uint64_t>(object);
  for (const std::string& value : labels) {
    // boost::hash_combine's mixing step.
    hash ^= std::hash<std::string>()(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

Reading Read(collectors::Registry& registry, std::size_t expected_nodes) {
  Reading reading;
  reading.nodes.reserve(expected_nodes);
  reading.index.reserve(expected_nodes);
  // The order matters: the roles point at descriptors the snapshot keeps alive, so it is stored
  // first, and the sink holds references to reading and roles while Collect runs. Both clocks are
  // read before the walk, so the span between two readings runs from start to start.
  reading.snapshot = registry.GetMetrics();
  const Roles roles = RolesOf(*reading.snapshot);
  reading.time = std::chrono::system_clock::now();
  reading.taken = std::chrono::steady_clock::now();
  ReadingSink sink(reading, roles, expected_nodes);
  registry.Collect(sink);
  return reading;
}

}  // namespace shaperstat::tree
