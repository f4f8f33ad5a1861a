#pragma once
// One reading of the traffic-control tree: the samples of one walk of the
// kernel (the scrape's own collectors, so that the tree shows what the metrics
// say), gathered per object. Each qdisc, class, filter or action becomes a
// node holding its families by name; series with labels beyond the object's
// own (cake's tins) are kept beside them. The scrape's health samples say
// which namespaces and collectors failed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/metric.hpp"
#include "collectors/registry.hpp"
#include "metrics/model.hpp"

namespace shaperstat::tree {

// One family's value for an object; the name is the metric's without its
// object prefix ("bytes_total" of "class_bytes_total").
struct Value {
  std::string_view name;
  double value;
  bool counter;
};

// The values of an object's samples that share one label set: the labels
// beyond the object's own (none for the object's plain families).
struct Series {
  std::vector<std::pair<std::string_view, std::string>> labels;
  std::vector<Value> values;
  const Value* Find(std::string_view name) const;
};

struct Node {
  collectors::ObjectKind object;
  std::vector<std::string> labels;  // in the order of ObjectLabelNames(object)
  Series own;
  std::vector<Series> nested;
};

// Whether a namespace or collector was read without failure.
struct Health {
  std::string name;
  bool ok;
};

struct Reading {
  std::chrono::system_clock::time_point time;
  std::chrono::steady_clock::time_point taken;
  std::vector<Node> nodes;  // in the order their samples came
  // Positions in nodes by NodeHash; nodes whose hashes meet are told apart
  // by their labels.
  std::unordered_multimap<uint64_t, std::size_t> index;
  std::vector<Health> namespaces;
  std::vector<Health> collectors;
  // Keeps alive the descriptors whose names the values borrow.
  std::shared_ptr<const collectors::Registry::Snapshot> snapshot;

  // The node of this object kind and these labels, if any.
  const Node* Find(collectors::ObjectKind object, std::span<const std::string> labels) const;
};

// The hash of an object's kind and label values.
uint64_t NodeHash(collectors::ObjectKind object, std::span<const std::string> labels);

// Reads the tree once through the registry's walk; `expected_nodes` makes room
// at once (the last reading's count, say).
Reading Read(collectors::Registry& registry, std::size_t expected_nodes = 0);

}  // namespace shaperstat::tree
