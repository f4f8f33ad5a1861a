#include "tc/decode.hpp"

#include <libmnl/libmnl.h>
#include <linux/gen_stats.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace shaperstat::tc {

Error MalformedReply(std::string_view what) {
  return Error{fmt::format("malformed netlink reply: {}", what), ErrorKind::kMalformed};
}

namespace {

// The bytes of a kernel struct that hold the fields read here; a payload may
// be longer (padding, later growth) but never shorter.
constexpr std::size_t kTcStatsSize = offsetof(tc_stats, backlog) + sizeof(tc_stats::backlog);
constexpr std::size_t kBasicSize = offsetof(gnet_stats_basic, packets) + sizeof(uint32_t);
constexpr std::size_t kQueueSize = offsetof(gnet_stats_queue, overlimits) + sizeof(uint32_t);

// The attributes of one nesting level by type (the last one wins), and how far
// the walk got: libmnl stops silently at an attribute that runs past the end.
template <int Max>
struct AttrTable {
  std::array<const nlattr*, Max + 1> by_type{};
  const uint8_t* walked_to = nullptr;

  const nlattr* operator[](int type) const { return by_type[static_cast<std::size_t>(type)]; }
};

template <int Max>
int StoreAttr(const nlattr* attr, void* data) {
  auto& table = *static_cast<AttrTable<Max>*>(data);
  table.walked_to = reinterpret_cast<const uint8_t*>(attr) + MNL_ALIGN(attr->nla_len);
  if (mnl_attr_type_valid(attr, Max) > 0) {
    table.by_type[mnl_attr_get_type(attr)] = attr;
  }
  return MNL_CB_OK;
}

// Walks the attributes after a message's fixed header with `callback`, which
// notes in `state.walked_to` how far it got. Fails on a message too short for
// its header or of unaligned length (libmnl walks up to the aligned end of the
// message; the kernel always sends aligned lengths, and an unaligned one would
// let the walk read up to three bytes past the message), and on an attribute
// that runs past the end before the callback stops the walk.
template <class State>
Status WalkMessageAttrs(const nlmsghdr& message, std::size_t header_size,
                        std::string_view header_name, mnl_attr_cb_t callback, State& state) {
  // Unsigned throughout: a length below the netlink header must not wrap
  // into a large payload.
  if (message.nlmsg_len < NLMSG_HDRLEN || message.nlmsg_len - NLMSG_HDRLEN < header_size) {
    return MalformedReply(fmt::format("truncated {}", header_name));
  }
  if (MNL_ALIGN(message.nlmsg_len) != message.nlmsg_len) {
    return MalformedReply(
        fmt::format("{} message of unaligned length {}", header_name, message.nlmsg_len));
  }
  state.walked_to =
      static_cast<const uint8_t*>(mnl_nlmsg_get_payload_offset(&message, header_size));
  const int end = mnl_attr_parse(&message, static_cast<unsigned>(header_size), callback, &state);
  if (end != MNL_CB_STOP &&
      state.walked_to < static_cast<const uint8_t*>(mnl_nlmsg_get_payload_tail(&message))) {
    return MalformedReply(fmt::format("attribute past the end of a {} message", header_name));
  }
  return Ok();
}

template <int Max>
Result<AttrTable<Max>> ParseMessageAttrs(const nlmsghdr& message, std::size_t header_size,
                                         std::string_view header_name) {
  AttrTable<Max> table;
  if (auto walked = WalkMessageAttrs(message, header_size, header_name, StoreAttr<Max>, table);
      !walked) {
    return walked.error();
  }
  return table;
}

struct AttrSearch {
  uint16_t type;
  const nlattr* found = nullptr;
  const uint8_t* walked_to = nullptr;
};

int StopAtType(const nlattr* attr, void* data) {
  auto& search = *static_cast<AttrSearch*>(data);
  search.walked_to = reinterpret_cast<const uint8_t*>(attr) + MNL_ALIGN(attr->nla_len);
  if (mnl_attr_get_type(attr) != search.type) return MNL_CB_OK;
  search.found = attr;
  return MNL_CB_STOP;
}

// The first attribute of `type` in a message, or null when it has none. The
// walk stops there: what comes after it is not read, and not checked.
Result<const nlattr*> FindMessageAttr(const nlmsghdr& message, std::size_t header_size,
                                      std::string_view header_name, uint16_t type) {
  AttrSearch search{type};
  if (auto walked = WalkMessageAttrs(message, header_size, header_name, StopAtType, search);
      !walked) {
    return walked.error();
  }
  return search.found;
}

template <int Max>
Result<AttrTable<Max>> ParseNestedAttrs(const nlattr& nest, std::string_view name) {
  if (mnl_attr_validate(&nest, MNL_TYPE_NESTED) < 0) {
    return MalformedReply(fmt::format("{} is no nest", name));
  }
  AttrTable<Max> table;
  const auto* payload = static_cast<const uint8_t*>(mnl_attr_get_payload(&nest));
  table.walked_to = payload;
  mnl_attr_parse_nested(&nest, StoreAttr<Max>, &table);
  if (table.walked_to < payload + mnl_attr_get_payload_len(&nest)) {
    return MalformedReply(fmt::format("attribute past the end of {}", name));
  }
  return table;
}

// Copies a kernel struct out of an attribute that holds at least `needed` bytes.
template <class Struct>
Result<Struct> ReadStruct(const nlattr& attr, std::size_t needed, std::string_view name) {
  const std::size_t length = mnl_attr_get_payload_len(&attr);
  if (length < needed) {
    return MalformedReply(fmt::format("{} holds {} bytes, needs {}", name, length, needed));
  }
  Struct value{};
  std::memcpy(&value, mnl_attr_get_payload(&attr), std::min(length, sizeof(Struct)));
  return value;
}

std::span<const uint8_t> PayloadOf(const nlattr& attr) {
  return {static_cast<const uint8_t*>(mnl_attr_get_payload(&attr)),
          mnl_attr_get_payload_len(&attr)};
}

// A string attribute's text without its trailing NUL bytes.
Result<std::string> ReadText(const nlattr& attr, std::string_view name) {
  if (mnl_attr_validate(&attr, MNL_TYPE_STRING) < 0) {
    return MalformedReply(fmt::format("{} is empty", name));
  }
  std::string_view text(static_cast<const char*>(mnl_attr_get_payload(&attr)),
                        mnl_attr_get_payload_len(&attr));
  while (!text.empty() && text.back() == '\0') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

Result<TcStats> ReadStats(const nlattr& attr) {
  auto raw = ReadStruct<tc_stats>(attr, kTcStatsSize, "TCA_STATS");
  if (!raw) {
    return raw.error();
  }
  const tc_stats& s = raw.value();
  return TcStats{s.bytes, s.packets, s.drops, s.overlimits, s.bps, s.pps, s.qlen, s.backlog};
}

// TCA_STATS2's counters; `app` is set to its TCA_STATS_APP, or null.
Result<TcStats2> ReadStats2(const nlattr& nest, const nlattr*& app) {
  auto table = ParseNestedAttrs<TCA_STATS_MAX>(nest, "TCA_STATS2");
  if (!table) {
    return table.error();
  }
  app = table.value()[TCA_STATS_APP];
  TcStats2 stats;
  if (const nlattr* basic = table.value()[TCA_STATS_BASIC]) {
    auto raw = ReadStruct<gnet_stats_basic>(*basic, kBasicSize, "TCA_STATS_BASIC");
    if (!raw) {
      return raw.error();
    }
    stats.bytes = raw.value().bytes;
    stats.packets = raw.value().packets;
    stats.has_basic = true;
  }
  if (const nlattr* queue = table.value()[TCA_STATS_QUEUE]) {
    auto raw = ReadStruct<gnet_stats_queue>(*queue, kQueueSize, "TCA_STATS_QUEUE");
    if (!raw) {
      return raw.error();
    }
    const gnet_stats_queue& q = raw.value();
    stats.qlen = q.qlen;
    stats.backlog = q.backlog;
    stats.drops = q.drops;
    stats.requeues = q.requeues;
    stats.overlimits = q.overlimits;
    stats.has_queue = true;
  }
  if (const nlattr* packets = table.value()[TCA_STATS_PKT64]) {
    if (mnl_attr_validate(packets, MNL_TYPE_U64) < 0) {
      return MalformedReply("TCA_STATS_PKT64 is no 64-bit number");
    }
    stats.packets64 = mnl_attr_get_u64(packets);
  }
  return stats;
}

TcObject HeaderWords(const nlmsghdr& message) {
  std::array<uint32_t, 5> words{};
  static_assert(sizeof(words) == sizeof(tcmsg));
  std::memcpy(words.data(), mnl_nlmsg_get_payload(&message), sizeof(words));
  TcObject object;
  object.family = words[0];
  object.ifindex = words[1];
  object.handle = words[2];
  object.parent = words[3];
  object.info = words[4];
  return object;
}

}  // namespace

Result<std::optional<LinkEntry>> DecodeLink(const nlmsghdr& message) {
  // Only the name is read: the kernel sends it first of some fifty attributes.
  auto found = FindMessageAttr(message, sizeof(ifinfomsg), "ifinfomsg", IFLA_IFNAME);
  if (!found) {
    return found.error();
  }
  const nlattr* name = found.value();
  if (name == nullptr) {
    return std::optional<LinkEntry>();
  }
  auto text = ReadText(*name, "IFLA_IFNAME");
  if (!text) {
    return text.error();
  }
  ifinfomsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(&message), sizeof(header));
  return std::optional<LinkEntry>(LinkEntry{static_cast<uint32_t>(header.ifi_index),
                                            std::move(text.value()), header.ifi_flags});
}

Result<TcObject> DecodeTcObject(const nlmsghdr& message) {
  auto parsed = ParseMessageAttrs<TCA_MAX>(message, sizeof(tcmsg), "tcmsg");
  if (!parsed) {
    return parsed.error();
  }
  const AttrTable<TCA_MAX>& table = parsed.value();
  TcObject object = HeaderWords(message);
  if (const nlattr* kind = table[TCA_KIND]) {
    auto text = ReadText(*kind, "TCA_KIND");
    if (!text) {
      return text.error();
    }
    object.kind = std::move(text.value());
  }
  if (const nlattr* stats = table[TCA_STATS]) {
    auto read = ReadStats(*stats);
    if (!read) {
      return read.error();
    }
    object.stats = read.value();
  }
  const nlattr* app = nullptr;
  if (const nlattr* stats2 = table[TCA_STATS2]) {
    auto read = ReadStats2(*stats2, app);
    if (!read) {
      return read.error();
    }
    object.stats2 = read.value();
  }
  // The kernel copies a discipline's own statistics into TCA_XSTATS too, but
  // only those it writes as one struct: cake writes a nest of attributes into
  // TCA_STATS2 alone.
  if (const nlattr* xstats = table[TCA_XSTATS] != nullptr ? table[TCA_XSTATS] : app) {
    const auto payload = PayloadOf(*xstats);
    object.xstats.emplace(payload.begin(), payload.end());
  }
  if (const nlattr* options = table[TCA_OPTIONS]) {
    const auto payload = PayloadOf(*options);
    object.options.assign(payload.begin(), payload.end());
  }
  return object;
}

Result<std::optional<TcObject>> DecodeTcRecord(const nlmsghdr& message) {
  auto object = DecodeTcObject(message);
  if (!object) {
    return object.error();
  }
  return std::optional<TcObject>(std::move(object.value()));
}

}  // namespace shaperstat::tc
