// u32: matches 32-bit words of the packet at given offsets. Its dump lists
// the hash tables as entries too (a handle with no node); only the nodes are
// filters. Each node's keys are its match, printed as tc prints them raw; where
// the kernel counts them (CONFIG_CLS_U32_PERF), the times the node was tried
// and the times it matched.

#include <arpa/inet.h>
#include <linux/pkt_cls.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "collectors/disciplines/tables.hpp"
#include "collectors/filters/list.hpp"

namespace shaperstat::collectors::filters {
namespace {

// As tc prints it: "800:" for a table, "800::800" for a node, "800:2:800" for
// a node in a bucket.
std::string Handle(const tc::TcObject& filter) {
  const uint32_t handle = filter.handle;
  std::string text;
  if (TC_U32_HTID(handle) != 0) text = fmt::format("{:x}:", TC_U32_USERHTID(handle));
  if ((TC_U32_NODE(handle) | TC_U32_HASH(handle)) != 0) {
    if (TC_U32_HASH(handle) != 0) text += fmt::format("{:x}", TC_U32_HASH(handle));
    if (TC_U32_NODE(handle) != 0) text += fmt::format(":{:x}", TC_U32_NODE(handle));
  }
  return text;
}

bool IsNode(const tc::TcObject& entry) { return TC_U32_NODE(entry.handle) != 0; }

// "match 00110000/00ff0000 at 8" for each key, as tc prints them raw.
std::string Match(const tc::TcObject& filter) {
  const auto options = disciplines::OptionsOf<TCA_U32_MAX + 1>(filter);
  if (!options || !(*options)[TCA_U32_SEL]) return {};
  const std::span<const uint8_t> sel = *(*options)[TCA_U32_SEL];
  if (sel.size() < sizeof(tc_u32_sel)) return {};
  // The struct ends in its keys, an array of no fixed length: its count is
  // read alone.
  const std::size_t keys = sel[offsetof(tc_u32_sel, nkeys)];
  std::string text;
  for (std::size_t i = 0; i < keys; ++i) {
    const std::size_t at = sizeof(tc_u32_sel) + i * sizeof(tc_u32_key);
    if (sel.size() < at + sizeof(tc_u32_key)) break;
    tc_u32_key key{};
    std::memcpy(&key, sel.data() + at, sizeof(key));
    if (!text.empty()) text += ' ';
    text += fmt::format("match {:08x}/{:08x} at {}{}", ntohl(key.val), ntohl(key.mask),
                        key.offmask != 0 ? "nexthdr+" : "", key.off);
  }
  return text;
}

constexpr XstatsField kHitFields[] = {
    {"filterU32Lookups", "filter_u32_lookups_total",
     "rcnt of struct tc_u32_pcnt: packets the filter was tried on", offsetof(tc_u32_pcnt, rcnt),
     FieldType::kU64, metrics::MetricType::kCounter},
    {"filterU32Matches", "filter_u32_matches_total",
     "rhit of struct tc_u32_pcnt: packets every key of the filter matched",
     offsetof(tc_u32_pcnt, rhit), FieldType::kU64, metrics::MetricType::kCounter},
};
static_assert(disciplines::FieldsFit(kHitFields, sizeof(tc_u32_pcnt)));

std::optional<XstatsRecord> ReadHits(const DisciplineTable& table, const tc::TcObject& filter) {
  const auto options = disciplines::OptionsOf<TCA_U32_MAX + 1>(filter);
  if (!options || !(*options)[TCA_U32_PCNT]) return std::nullopt;
  return RecordOf(*(*options)[TCA_U32_PCNT], table.record_size);
}

const DisciplineTable kHits{"FilterU32", sizeof(tc_u32_pcnt), &ReadHits,
                            kHitFields,  ObjectKind::kFilter, RecordSource::kOptions};
constexpr const DisciplineTable* kTables[] = {&kHits};

}  // namespace

const FilterKind kU32{"u32", TCA_U32_CLASSID, TCA_U32_ACT, &Handle, &Match, &IsNode, kTables};

}  // namespace shaperstat::collectors::filters
