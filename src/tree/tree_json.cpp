/*
 * Writes a reading as nested JSON into one string. TreeJson sorts the nodes into a Device for each
 * namespace and device name, and Device::Write links nodes to parents before it writes the roots
 * and, through WriteNode, what hangs below them. With an earlier reading given, each node is
 * looked up there and its counters can also get rates per second. The maps and devices hold views
 * and pointers into the reading, which must stay unchanged until the text is done.
 */
#include "tree/tree_json.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "collectors/object_labels.hpp"
#include "tree/json_writer.hpp"

namespace shaperstat::tree {
namespace {

using collectors::ObjectKind;

// Where an object's labels name its device, handle and parent.
constexpr std::size_t kNamespace = 0;
constexpr std::size_t kDevice = 1;
constexpr std::size_t kObjectKind = 2, kObjectHandle = 3, kObjectParent = 4;
constexpr std::size_t kFilterParent = 2, kFilterKind = 5, kFilterHandle = 6;
constexpr std::size_t kActionKind = 7, kActionIndex = 8;
// Positions 0 to 6, the last being kFilterHandle, so an action's own kind starts at 7.
constexpr std::size_t kFilterLabels = 7;  // an action's labels begin with its filter's

// What a node shows of its labels as its kind, handle and parent.
struct Shown {
  std::string_view kind, handle, parent;
  // The labels a node shows so, or its place in the tree shows: the rest
  // are listed under "labels".
  static bool Names(std::string_view label) {
    constexpr std::string_view kShown[] = {"namespace",     "device", "kind",
                                           "handle",        "parent", "filter_kind",
                                           "filter_handle", "action", "action_index"};
    return std::find(std::begin(kShown), std::end(kShown), label) != std::end(kShown);
  }
};

Shown ShownOf(const Node& node) {
  // The labels are indexed unchecked: a node must hold the full set for its kind, as ReadingSink's
  // nodes do. For an action, the handle of its filter stands as the parent.
  const auto& l = node.labels;
  switch (node.object) {
    case ObjectKind::kFilter:
      return {l[kFilterKind], l[kFilterHandle], l[kFilterParent]};
    case ObjectKind::kAction:
      return {l[kActionKind], l[kActionIndex], l[kFilterHandle]};
    default:
      return {l[kObjectKind], l[kObjectHandle], l[kObjectParent]};
  }
}

// The qdisc handle ("1:") of a handle or parent ("1:10", "ffff:fff2").
std::string_view MajorOf(std::string_view handle) {
  // For 1:10 the colon is at position 1 and the first 2 characters, 1:, are returned. A text
  // without a colon gives an empty view.
  const auto colon = handle.find(':');
  return colon == std::string_view::npos ? std::string_view{} : handle.substr(0, colon + 1);
}

// The nodes of one device, linked: each node's parent among them, or none.
class Device {
 public:
  void Add(const Node& node) { nodes_.push_back(&node); }

  void Write(JsonWriter& json, const Reading* before, double seconds) {
    // Link must come first: it sizes and fills parent_ and children_, which the loops and
    // WriteNode read.
    Link();
    // One flag for each node, set as WriteNode enters it, so a node is written once even when
    // parents form a loop.
    std::vector<bool> shown(nodes_.size(), false);
    json.BeginArray();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (parent_[i] == kNone) WriteNode(json, i, before, seconds, shown);
    }
    // What a loop of parents hides is shown at the top.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      // If A and B name each other as parent, neither is a root and the first pass skips both.
      // Here A is written with B under it, and B is then passed over.
      if (!shown[i]) WriteNode(json, i, before, seconds, shown);
    }
    json.EndArray();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void Link() {
    std::map<std::string_view, std::size_t> qdiscs, classes, filters;
    // A parent can come after its children in the reading, so the qdisc and class handles of the
    // whole device are gathered before a parent is looked up. emplace keeps the first node where a
    // handle repeats.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = *nodes_[i];
      if (node.object == ObjectKind::kQdisc) qdiscs.emplace(ShownOf(node).handle, i);
      if (node.object == ObjectKind::kClass) classes.emplace(ShownOf(node).handle, i);
      if (node.object == ObjectKind::kFilter) filters.emplace(FilterKey(node), i);
    }
    const auto find = [](const auto& map, std::string_view key, std::size_t self) {
      const auto it = map.find(key);
      // A node that names itself as parent counts as having none.
      return it == map.end() || it->second == self ? kNone : it->second;
    };
    parent_.assign(nodes_.size(), kNone);
    children_.assign(nodes_.size(), {});
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = *nodes_[i];
      const Shown shown = ShownOf(node);
      std::size_t parent = kNone;
      switch (node.object) {
        case ObjectKind::kQdisc:
          // Only a class can hold a qdisc here; with no class at its parent, the qdisc becomes a
          // root of the device.
          parent = find(classes, shown.parent, i);
          break;
        case ObjectKind::kClass:
          parent = find(classes, shown.parent, i);
          // A class whose parent is no class goes under the qdisc of its own handle: class 1:10
          // with parent root ends up under qdisc 1:.
          if (parent == kNone) parent = find(qdiscs, MajorOf(shown.handle), i);
          break;
        case ObjectKind::kFilter:
          // A filter's parent can be a class (1:10), a qdisc's own handle (1:), or a point within
          // a qdisc: where ffff:fff2 matches neither, its major part ffff: is tried last.
          parent = find(classes, shown.parent, i);
          if (parent == kNone) parent = find(qdiscs, shown.parent, i);
          if (parent == kNone) parent = find(qdiscs, MajorOf(shown.parent), i);
          break;
        case ObjectKind::kAction:
          parent = find(filters, FilterKey(node), i);
          break;
      }
      parent_[i] = parent;
      if (parent != kNone) children_[parent].push_back(i);
    }
  }

  // A filter's labels, and the part of an action's that names its filter.
  static std::string FilterKey(const Node& node) {
    std::string key;
    for (std::size_t i = 0; i < kFilterLabels && i < node.labels.size(); ++i) {
      key += node.labels[i];
      key += '\0';
    }
    return key;
  }

  void WriteNode(JsonWriter& json, std::size_t i, const Reading* before, double seconds,
                 std::vector<bool>& shown) const {
    shown[i] = true;
    const Node& node = *nodes_[i];
    // Null when there is no earlier reading or the object is new since then; the values are still
    // written, without rates.
    const Node* was = before == nullptr ? nullptr : before->Find(node.object, node.labels);
    const Shown names = ShownOf(node);
    json.BeginObject();
    json.Key("object");
    json.String(collectors::ObjectKindName(node.object));
    json.Key("kind");
    json.String(names.kind);
    json.Key("handle");
    json.String(names.handle);
    json.Key("parent");
    json.String(names.parent);
    const auto& label_names = collectors::ObjectLabelNames(node.object);
    bool labelled = false;
    for (std::size_t l = 0; l < node.labels.size(); ++l) {
      if (Shown::Names(label_names[l])) continue;
      // The object is opened at the first label to list, so a node with none has no labels member.
      if (!labelled) {
        json.Key("labels");
        json.BeginObject();
        labelled = true;
      }
      json.Key(label_names[l]);
      json.String(node.labels[l]);
    }
    if (labelled) json.EndObject();
    WriteSeries(json, node.own, was == nullptr ? nullptr : &was->own, seconds);
    if (!node.nested.empty()) WriteNested(json, node, was, seconds);
    if (!children_[i].empty()) {
      json.Key("children");
      json.BeginArray();
      for (std::size_t child : children_[i]) {
        // A child already written, as in a loop, is not entered again; without this test the
        // recursion would not end.
        if (!shown[child]) WriteNode(json, child, before, seconds, shown);
      }
      json.EndArray();
    }
    json.EndObject();
  }

  static void WriteNested(JsonWriter& json, const Node& node, const Node* was, double seconds) {
    json.Key("nested");
    json.BeginArray();
    for (const Series& series : node.nested) {
      json.BeginObject();
      json.Key("labels");
      json.BeginObject();
      for (const auto& [name, value] : series.labels) {
        json.Key(name);
        json.String(value);
      }
      json.EndObject();
      WriteSeries(json, series, was == nullptr ? nullptr : MatchingSeries(*was, series), seconds);
      json.EndObject();
    }
    json.EndArray();
  }

  static const Series* MatchingSeries(const Node& node, const Series& like) {
    for (const Series& series : node.nested) {
      if (series.labels == like.labels) return &series;
    }
    return nullptr;
  }

  // Values, and the rates of the counters that the previous reading also had.
  static void WriteSeries(JsonWriter& json, const Series& series, const Series* was,
                          double seconds) {
    json.Key("values");
    json.BeginObject();
    for (const Value& value : series.values) {
      json.Key(value.name);
      json.Number(value.value);
    }
    json.EndObject();
    // seconds is 0 when there is no earlier reading, and dividing by it would give no finite rate.
    if (was == nullptr || seconds <= 0) return;
    bool rated = false;
    for (std::size_t v = 0; v < series.values.size(); ++v) {
      const Value& value = series.values[v];
      if (!value.counter) continue;
      // The collectors give an object's values in the same order each time.
      const Value* old = v < was->values.size() && was->values[v].name == value.name
                             ? &was->values[v]
                             : was->Find(value.name);
      // A counter that went down was reset (its object made anew): no rate.
      if (old == nullptr || value.value < old->value) continue;
      if (!rated) {
        json.Key("rates");
        json.BeginObject();
        rated = true;
      }
      json.Key(value.name);
      // A counter that went from 1000 to 4000 over 2 seconds gives 1500.
      json.Number((value.value - old->value) / seconds);
    }
    if (rated) json.EndObject();
  }

  std::vector<const Node*> nodes_;
  std::vector<std::size_t> parent_;
  std::vector<std::vector<std::size_t>> children_;
};

void WriteHealth(JsonWriter& json, const std::vector<Health>& entries) {
  json.BeginArray();
  for (const Health& entry : entries) {
    json.BeginObject();
    json.Key("name");
    json.String(entry.name);
    json.Key("ok");
    json.Bool(entry.ok);
    json.EndObject();
  }
  json.EndArray();
}

}  // namespace

std::string TreeJson(const Reading& now, const Reading* before, std::size_t size_hint) {
  // Namespaces and devices by name; the namespaces that failed are listed
  // even when nothing of theirs was read.
  std::map<std::string_view, std::map<std::string_view, Device>> namespaces;
  std::map<std::string_view, bool> ok;
  for (const Health& ns : now.namespaces) {
    namespaces[ns.name];
    ok[ns.name] = ns.ok;
  }
  for (const Node& node : now.nodes) {
    namespaces[node.labels[kNamespace]][node.labels[kDevice]].Add(node);
  }
  // Measured on the steady clock, so a change of the wall clock, which the time member reports,
  // does not distort the rates.
  const double seconds =
      before == nullptr ? 0 : std::chrono::duration<double>(now.taken - before->taken).count();
  std::string text;
  text.reserve(size_hint);
  JsonWriter json(text);
  json.BeginObject();
  json.Key("time");
  json.Number(std::chrono::duration<double>(now.time.time_since_epoch()).count());
  json.Key("interval_seconds");
  if (before == nullptr) {
    json.Null();
  } else {
    json.Number(seconds);
  }
  json.Key("namespaces");
  json.BeginArray();
  for (auto& [name, devices] : namespaces) {
    const auto health = ok.find(name);
    json.BeginObject();
    json.Key("name");
    json.String(name);
    json.Key("ok");
    // A namespace known only from its nodes has no health entry and counts as ok.
    json.Bool(health == ok.end() || health->second);
    json.Key("devices");
    json.BeginArray();
    for (auto& [device, linked] : devices) {
      json.BeginObject();
      json.Key("name");
      json.String(device);
      json.Key("nodes");
      linked.Write(json, before, seconds);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.Key("collectors");
  WriteHealth(json, now.collectors);
  json.EndObject();
  return text;
}

}  // namespace shaperstat::tree
