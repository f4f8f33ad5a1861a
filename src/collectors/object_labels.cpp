#include "collectors/object_labels.hpp"

#include <fmt/format.h>

#include "tc/handle.hpp"

namespace shaperstat::collectors {

const std::vector<std::string>& ObjectLabelNames() {
  static const std::vector<std::string> names{"namespace", "device", "kind", "handle", "parent"};
  return names;
}

metrics::LabelValues ObjectLabelValues(ObjectKind kind, const std::string& ns,
                                       const tc::LinkEntry& link, const tc::TcObject& object) {
  // Pushed one by one: a braced list would copy every string once more.
  std::vector<std::string> values;
  values.reserve(ObjectLabelNames().size());
  values.push_back(ns);
  values.push_back(link.name);
  values.push_back(object.kind);
  values.push_back(kind == ObjectKind::kQdisc ? tc::FormatQdiscHandle(object.handle)
                                              : tc::FormatHandle(object.handle));
  values.push_back(tc::FormatHandle(object.parent));
  return values;
}

std::string DescribeObject(const tc::TcObject& object) {
  std::string text = fmt::format("{{family:{} ifindex:{} handle:{} parent:{} info:{} kind:{}",
                                 object.family, object.ifindex, tc::FormatHandle(object.handle),
                                 tc::FormatHandle(object.parent), object.info, object.kind);
  if (const auto& s = object.stats) {
    text += fmt::format(
        " stats:{{bytes:{} packets:{} drops:{} overlimits:{} bps:{} pps:{} qlen:{} backlog:{}}}",
        s->bytes, s->packets, s->drops, s->overlimits, s->bps, s->pps, s->qlen, s->backlog);
  }
  if (object.xstats) text += fmt::format(" xstats:{} bytes", object.xstats->size());
  text += "}";
  return text;
}

}  // namespace shaperstat::collectors
