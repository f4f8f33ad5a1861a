#pragma once
// Label values and printouts of traffic-control objects.

#include <string>
#include <vector>

#include "collectors/metric.hpp"
#include "metrics/model.hpp"
#include "tc/types.hpp"

namespace shaperstat::collectors {

// Label names of every traffic-control metric, in order. The kind, handle and
// parent tell apart the several qdiscs or classes one device has.
const std::vector<std::string>& ObjectLabelNames();

// namespace, device, kind, handle and parent of an object; handle and parent as
// `tc` prints them (a qdisc "1:" or "0:", a class "1:10", a parent "root",
// "none" or "ffff:fff1").
metrics::LabelValues ObjectLabelValues(ObjectKind kind, const std::string& ns,
                                       const tc::LinkEntry& link, const tc::TcObject& object);

// A one-line printout of an object for debug lines.
std::string DescribeObject(const tc::TcObject& object);

}  // namespace shaperstat::collectors
