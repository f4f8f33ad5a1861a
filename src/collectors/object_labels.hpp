#pragma once
// Label values and printouts of traffic-control objects.

#include <string>
#include <vector>

#include "collectors/metric.hpp"
#include "metrics/model.hpp"
#include "tc/types.hpp"

namespace shaperstat::collectors {

// Label names of the metrics of qdiscs, classes, filters or actions, in
// order. The kind, handle and parent tell apart the several qdiscs or classes
// one device has; a filter is told apart by its parent, chain, priority and
// handle, an action of a filter by its kind and index.
const std::vector<std::string>& ObjectLabelNames(ObjectKind kind);

// namespace, device, kind, handle and parent of an object; handle and parent as
// `tc` prints them (a qdisc "1:" or "0:", a class "1:10", a parent "root",
// "none" or "ffff:fff1").
metrics::LabelValues ObjectLabelValues(ObjectKind kind, const std::string& ns,
                                       const tc::LinkEntry& link, const tc::TcObject& object);

// namespace, device, parent, chain, prio, filter_kind and filter_handle of a
// filter; parent and handle as tc prints them.
metrics::LabelValues FilterLabelValues(const std::string& ns, const tc::LinkEntry& link,
                                       const tc::TcObject& filter);

// An action's label values: its filter's, then its kind and its index (empty
// when the kernel sent none).
metrics::LabelValues ActionLabelValues(const metrics::LabelValues& filter,
                                       const tc::TcObject& action);

// A one-line printout of an object for debug lines.
std::string DescribeObject(const tc::TcObject& object);

}  // namespace shaperstat::collectors
