// Classifiers whose match is a single value or nothing at all: matchall
// (everything), fw (the packet's firewall mark: the handle, under TCA_FW_MASK),
// basic (extended matches, not shown), bpf (a program, shown by the name it
// was loaded under), route, cgroup and flow.

#include <linux/pkt_cls.h>

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "collectors/disciplines/tables.hpp"
#include "collectors/filters/list.hpp"

namespace shaperstat::collectors::filters {
namespace {

// One attribute of the filter's options; nothing when it is missing or the
// options are malformed.
template <uint16_t Type>
tc::AttributePayload OptionOf(const tc::TcObject& filter) {
  const auto options = disciplines::OptionsOf<Type + 1>(filter);
  return options ? (*options)[Type] : std::nullopt;
}

// "0x1" for mark 1 under the full mask, "0x1/0xff" under another, as tc
// prints an fw filter's handle.
std::string FwHandle(const tc::TcObject& filter) {
  const tc::AttributePayload mask = OptionOf<TCA_FW_MASK>(filter);
  uint32_t bits = 0xFFFFFFFFU;
  if (mask && mask->size() == sizeof(bits)) std::memcpy(&bits, mask->data(), sizeof(bits));
  if (bits == 0xFFFFFFFFU) return fmt::format("{:#x}", filter.handle);
  return fmt::format("{:#x}/{:#x}", filter.handle, bits);
}

std::string FwMatch(const tc::TcObject& filter) { return "mark " + FwHandle(filter); }

std::string BpfMatch(const tc::TcObject& filter) {
  const tc::AttributePayload name = OptionOf<TCA_BPF_NAME>(filter);
  if (!name) return {};
  const auto* text = reinterpret_cast<const char*>(name->data());
  return std::string(text, strnlen(text, name->size()));
}

}  // namespace

const FilterKind kMatchall{"matchall", TCA_MATCHALL_CLASSID, TCA_MATCHALL_ACT};
const FilterKind kFw{"fw", TCA_FW_CLASSID, TCA_FW_ACT, &FwHandle, &FwMatch};
const FilterKind kBasic{"basic", TCA_BASIC_CLASSID, TCA_BASIC_ACT};
const FilterKind kBpf{"bpf", TCA_BPF_CLASSID, TCA_BPF_ACT, nullptr, &BpfMatch};
const FilterKind kRoute{"route", TCA_ROUTE4_CLASSID, TCA_ROUTE4_ACT};
const FilterKind kCgroup{"cgroup", 0, TCA_CGROUP_ACT};
const FilterKind kFlow{"flow", TCA_FLOW_BASECLASS, TCA_FLOW_ACT};

}  // namespace shaperstat::collectors::filters
