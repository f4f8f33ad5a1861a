#include "tree/tree_json.hpp"

#include <chrono>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/object_labels.hpp"

namespace shaperstat::tree {
namespace {

using collectors::ObjectKind;
using nlohmann::ordered_json;

// Where an object's labels name its device, handle and parent.
constexpr std::size_t kNamespace = 0;
constexpr std::size_t kDevice = 1;
constexpr std::size_t kObjectKind = 2, kObjectHandle = 3, kObjectParent = 4;
constexpr std::size_t kFilterParent = 2, kFilterKind = 5, kFilterHandle = 6;
constexpr std::size_t kActionKind = 7, kActionIndex = 8;
constexpr std::size_t kFilterLabels = 7;  // an action's labels begin with its filter's

struct Shown {
  std::string_view kind, handle, parent;
};

Shown ShownOf(const Node& node) {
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
  const auto colon = handle.find(':');
  return colon == std::string_view::npos ? std::string_view{} : handle.substr(0, colon + 1);
}

// The nodes of one device, linked: each node's parent among them, or none.
class Device {
 public:
  void Add(const Node& node) { nodes_.push_back(&node); }

  ordered_json Json(const Reading* before, double seconds) {
    Link();
    ordered_json tops = ordered_json::array();
    std::vector<bool> shown(nodes_.size(), false);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (parent_[i] == kNone) tops.push_back(NodeJson(i, before, seconds, shown));
    }
    // What a loop of parents hides is shown at the top.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!shown[i]) tops.push_back(NodeJson(i, before, seconds, shown));
    }
    return tops;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void Link() {
    std::map<std::string_view, std::size_t> qdiscs, classes, filters;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = *nodes_[i];
      if (node.object == ObjectKind::kQdisc) qdiscs.emplace(ShownOf(node).handle, i);
      if (node.object == ObjectKind::kClass) classes.emplace(ShownOf(node).handle, i);
      if (node.object == ObjectKind::kFilter) filters.emplace(FilterKey(node), i);
    }
    const auto find = [](const auto& map, std::string_view key, std::size_t self) {
      const auto it = map.find(key);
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
          parent = find(classes, shown.parent, i);
          break;
        case ObjectKind::kClass:
          parent = find(classes, shown.parent, i);
          if (parent == kNone) parent = find(qdiscs, MajorOf(shown.handle), i);
          break;
        case ObjectKind::kFilter:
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

  ordered_json NodeJson(std::size_t i, const Reading* before, double seconds,
                        std::vector<bool>& shown) const {
    shown[i] = true;
    const Node& node = *nodes_[i];
    const Node* was = before == nullptr ? nullptr : before->Find(node);
    const Shown names = ShownOf(node);
    ordered_json json{{"object", collectors::ObjectKindName(node.object)},
                      {"kind", names.kind},
                      {"handle", names.handle},
                      {"parent", names.parent}};
    ordered_json labels = ordered_json::object();
    const auto& label_names = collectors::ObjectLabelNames(node.object);
    for (std::size_t l = 0; l < node.labels.size(); ++l) labels[label_names[l]] = node.labels[l];
    json["labels"] = std::move(labels);
    SeriesJson(node.own, was == nullptr ? nullptr : &was->own, seconds, json);
    ordered_json nested = ordered_json::array();
    for (const Series& series : node.nested) {
      ordered_json entry{{"labels", ordered_json::object()}};
      for (const auto& [name, value] : series.labels) entry["labels"][name] = value;
      SeriesJson(series, was == nullptr ? nullptr : MatchingSeries(*was, series), seconds, entry);
      nested.push_back(std::move(entry));
    }
    json["nested"] = std::move(nested);
    ordered_json children = ordered_json::array();
    for (std::size_t child : children_[i]) {
      if (!shown[child]) children.push_back(NodeJson(child, before, seconds, shown));
    }
    json["children"] = std::move(children);
    return json;
  }

  static const Series* MatchingSeries(const Node& node, const Series& like) {
    for (const Series& series : node.nested) {
      if (series.labels == like.labels) return &series;
    }
    return nullptr;
  }

  // Values, and the rates of the counters that the previous reading also had.
  static void SeriesJson(const Series& series, const Series* was, double seconds,
                         ordered_json& json) {
    ordered_json values = ordered_json::object();
    ordered_json rates = ordered_json::object();
    for (const Value& value : series.values) {
      values[value.name] = value.value;
      if (!value.counter || was == nullptr || seconds <= 0) continue;
      const Value* old = was->Find(value.name);
      // A counter that went down was reset (its object made anew): no rate.
      if (old != nullptr && value.value >= old->value) {
        rates[value.name] = (value.value - old->value) / seconds;
      }
    }
    json["values"] = std::move(values);
    json["rates"] = std::move(rates);
  }

  std::vector<const Node*> nodes_;
  std::vector<std::size_t> parent_;
  std::vector<std::vector<std::size_t>> children_;
};

ordered_json HealthJson(const std::vector<Health>& entries) {
  ordered_json list = ordered_json::array();
  for (const Health& entry : entries) list.push_back({{"name", entry.name}, {"ok", entry.ok}});
  return list;
}

}  // namespace

std::string TreeJson(const Reading& now, const Reading* before) {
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
  const double seconds =
      before == nullptr ? 0 : std::chrono::duration<double>(now.taken - before->taken).count();
  ordered_json json{
      {"time", std::chrono::duration<double>(now.time.time_since_epoch()).count()},
      {"interval_seconds", before == nullptr ? ordered_json(nullptr) : ordered_json(seconds)}};
  ordered_json list = ordered_json::array();
  for (auto& [name, devices] : namespaces) {
    const auto health = ok.find(name);
    ordered_json entry{{"name", name}, {"ok", health == ok.end() || health->second}};
    ordered_json device_list = ordered_json::array();
    for (auto& [device, linked] : devices) {
      device_list.push_back({{"name", device}, {"nodes", linked.Json(before, seconds)}});
    }
    entry["devices"] = std::move(device_list);
    list.push_back(std::move(entry));
  }
  json["namespaces"] = std::move(list);
  json["collectors"] = HealthJson(now.collectors);
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace shaperstat::tree
