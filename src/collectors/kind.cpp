#include "collectors/kind.hpp"

#include <linux/pkt_sched.h>

#include <unordered_map>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors {

std::span<const KindDescriptor* const> Kinds() {
#define SHAPERSTAT_KIND_ADDRESS(kind) &disciplines::kind,
  static constexpr const KindDescriptor* kKinds[] = {SHAPERSTAT_KINDS(SHAPERSTAT_KIND_ADDRESS)};
#undef SHAPERSTAT_KIND_ADDRESS
  return kKinds;
}

const KindDescriptor* FindKind(std::string_view kind) {
  static const std::unordered_map<std::string_view, const KindDescriptor*> by_kind = [] {
    std::unordered_map<std::string_view, const KindDescriptor*> map;
    for (const KindDescriptor* descriptor : Kinds()) map.emplace(descriptor->kind, descriptor);
    return map;
  }();
  const auto found = by_kind.find(kind);
  return found == by_kind.end() ? nullptr : found->second;
}

Classes ClassesOf(std::string_view kind) {
  const KindDescriptor* descriptor = FindKind(kind);
  return descriptor != nullptr ? descriptor->classes : Classes::kOwn;
}

std::vector<uint32_t> FilterParentsOf(const tc::TcObject& qdisc) {
  const KindDescriptor* descriptor = FindKind(qdisc.kind);
  switch (descriptor != nullptr ? descriptor->filters : FilterBlocks::kQdisc) {
    case FilterBlocks::kNone:
      return {};
    case FilterBlocks::kQdisc:
      return {qdisc.handle};
    case FilterBlocks::kHooks:
      if (descriptor->kind == "ingress") return {TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS)};
      return {TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS), TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS)};
  }
  return {};
}

}  // namespace shaperstat::collectors
