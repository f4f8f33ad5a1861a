#include "collectors/object_labels.hpp"

#include <fmt/format.h>

#include "tc/handle.hpp"

namespace shaperstat::collectors {

const std::vector<std::string>& ObjectLabelNames() {
  static const std::vector<std::string> names{"namespace", "device", "kind", "handle", "parent"};
  return names;
}

metrics::LabelValues ObjectLabelValues(const WalkItem& item, std::string_view kind) {
  const uint32_t handle = item.object.handle;
  // Pushed one by one: a braced list would copy every string once more.
  std::vector<std::string> values;
  values.reserve(ObjectLabelNames().size());
  values.push_back(item.ns);
  values.push_back(item.link.name);
  values.emplace_back(kind);
  values.push_back(item.kind == ObjectKind::kQdisc ? tc::FormatQdiscHandle(handle)
                                                   : tc::FormatHandle(handle));
  values.push_back(tc::FormatHandle(item.object.parent));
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
