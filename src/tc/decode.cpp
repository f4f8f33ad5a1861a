/*
 * Turns the bytes of rtnetlink link and traffic-control messages into records that own their data.
 * Each message decoder first has the fixed header's length checked and the attributes found by
 * type, as payloads that still point into the message, then copies structs, text and raw bytes out
 * of the ones it knows. A payload it reads that has a wrong size or shape ends the decoding with a
 * MalformedReply error, so no half-filled record is returned. The statistics nests of
 * traffic-control objects and of filter actions share one reader, ReadStats2.
 */
#include "tc/decode.hpp"

#include <linux/gen_stats.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "tc/attributes.hpp"

namespace shaperstat::tc {

Error MalformedReply(std::string_view what) {
  return Error{fmt::format("malformed netlink reply: {}", what), ErrorKind::kMalformed};
}

namespace {

// The bytes of a kernel struct that hold the fields read here; a payload may
// be longer (padding, later growth) but never shorter.
constexpr std::size_t kTcStatsSize = offsetof(tc_stats, backlog) + sizeof(tc_stats::backlog);
// Measured to the end of the last field read, not by sizeof: bytes and packets end at 8 + 4 = 12,
// while sizeof may round up to 16 and would refuse a 12-byte payload.
constexpr std::size_t kBasicSize = offsetof(gnet_stats_basic, packets) + sizeof(uint32_t);
constexpr std::size_t kQueueSize = offsetof(gnet_stats_queue, overlimits) + sizeof(uint32_t);

// The attributes of one nesting level by type, up to Max (the last one of a
// type wins).
template <int Max>
using AttrTable = std::array<AttributePayload, Max + 1>;

// The attributes after a message's fixed header. Fails on a message too short
// for its header.
Result<std::span<const uint8_t>> MessageAttributes(const nlmsghdr& message, std::size_t header_size,
                                                   std::string_view header_name) {
  // Unsigned throughout: a length below the netlink header must not wrap
  // into a large payload.
  if (message.nlmsg_len < NLMSG_HDRLEN || message.nlmsg_len - NLMSG_HDRLEN < header_size) {
    return MalformedReply(fmt::format("truncated {}", header_name));
  }
  const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(header_size);
  // A message may end with its header or inside the header's padding, and in the second case the
  // subtraction below would wrap. A tcmsg of 20 bytes puts start at 16 + 20 = 36, so a 36-byte
  // message has no attributes.
  if (start >= message.nlmsg_len) return std::span<const uint8_t>();
  return std::span(reinterpret_cast<const uint8_t*>(&message) + start, message.nlmsg_len - start);
}

Error AttributePastTheEnd(std::string_view header_name) {
  return MalformedReply(fmt::format("attribute past the end of a {} message", header_name));
}

template <int Max>
Result<AttrTable<Max>> ParseMessageAttrs(const nlmsghdr& message, std::size_t header_size,
                                         std::string_view header_name) {
  auto attributes = MessageAttributes(message, header_size, header_name);
  if (!attributes) return attributes.error();
  // Holds Max + 1 entries, so that type Max itself has a place; a type the message lacks stays
  // nullopt.
  AttrTable<Max> table;
  if (!ReadAttributes(attributes.value(), table)) return AttributePastTheEnd(header_name);
  return table;
}

// The first attribute of `type` in a message, or nothing when it has none. The
// walk stops there: what comes after it is not read, and not checked.
Result<AttributePayload> FindMessageAttr(const nlmsghdr& message, std::size_t header_size,
                                         std::string_view header_name, uint16_t type) {
  auto attributes = MessageAttributes(message, header_size, header_name);
  if (!attributes) return attributes.error();
  AttributePayload found;
  const bool walked =
      ForEachAttribute(attributes.value(), [&](uint16_t each, std::span<const uint8_t> payload) {
        if (each != type) return true;
        found = payload;
        // Ends the walk, which ForEachAttribute still reports as true, so `walked` is false just
        // for a malformed attribute met before the match.
        return false;
      });
  if (!walked) return AttributePastTheEnd(header_name);
  return found;
}

template <int Max>
Result<AttrTable<Max>> ParseNestedAttrs(std::span<const uint8_t> nest, std::string_view name) {
  AttrTable<Max> table;
  if (!ReadAttributes(nest, table)) {
    return MalformedReply(fmt::format("attribute past the end of {}", name));
  }
  return table;
}

// Copies a kernel struct out of a payload that holds at least `needed` bytes.
template <class Struct>
Result<Struct> ReadStruct(std::span<const uint8_t> payload, std::size_t needed,
                          std::string_view name) {
  if (payload.size() < needed) {
    return MalformedReply(fmt::format("{} holds {} bytes, needs {}", name, payload.size(), needed));
  }
  Struct value{};
  // A payload longer than the struct is cut to it; one between `needed` and the struct's size
  // leaves the remaining bytes zero. Copying also asks no alignment of the payload.
  std::memcpy(&value, payload.data(), std::min(payload.size(), sizeof(Struct)));
  return value;
}

// A string attribute's text without its trailing NUL bytes.
Result<std::string> ReadText(std::span<const uint8_t> payload, std::string_view name) {
  // An empty payload is an error, while one that holds nothing but NUL bytes gives an empty
  // string.
  if (payload.empty()) {
    return MalformedReply(fmt::format("{} is empty", name));
  }
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  while (!text.empty() && text.back() == '\0') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

Result<TcStats> ReadStats(std::span<const uint8_t> payload) {
  auto raw = ReadStruct<tc_stats>(payload, kTcStatsSize, "TCA_STATS");
  if (!raw) {
    return raw.error();
  }
  const tc_stats& s = raw.value();
  // The values are matched by position, so their order must follow the members of TcStats.
  return TcStats{s.bytes, s.packets, s.drops, s.overlimits, s.bps, s.pps, s.qlen, s.backlog};
}

// TCA_STATS2's counters; `app` is set to its TCA_STATS_APP, or nothing.
Result<TcStats2> ReadStats2(std::span<const uint8_t> nest, AttributePayload& app) {
  auto table = ParseNestedAttrs<TCA_STATS_MAX>(nest, "TCA_STATS2");
  if (!table) {
    return table.error();
  }
  // Still a view into the message: the caller has to copy it while the message's bytes live.
  app = table.value()[TCA_STATS_APP];
  TcStats2 stats;
  if (const AttributePayload& basic = table.value()[TCA_STATS_BASIC]) {
    auto raw = ReadStruct<gnet_stats_basic>(*basic, kBasicSize, "TCA_STATS_BASIC");
    if (!raw) {
      return raw.error();
    }
    stats.bytes = raw.value().bytes;
    stats.packets = raw.value().packets;
    // Tells counters that were sent as zero from counters that were not sent.
    stats.has_basic = true;
  }
  if (const AttributePayload& queue = table.value()[TCA_STATS_QUEUE]) {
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
  if (const AttributePayload& packets = table.value()[TCA_STATS_PKT64]) {
    // NumberOf takes 32-bit payloads too, so the width is checked first.
    if (packets->size() != sizeof(uint64_t)) {
      return MalformedReply("TCA_STATS_PKT64 is no 64-bit number");
    }
    stats.packets64 = NumberOf(*packets);
  }
  return stats;
}

// Reads the five words after the netlink header without a length check: the message must already
// be known to hold a tcmsg, as it is once ParseMessageAttrs has succeeded. The family is the whole
// first word, the one-byte tcm_family together with its padding.
TcObject HeaderWords(const nlmsghdr& message) {
  std::array<uint32_t, 5> words{};
  static_assert(sizeof(words) == sizeof(tcmsg));
  std::memcpy(words.data(), reinterpret_cast<const uint8_t*>(&message) + NLMSG_HDRLEN,
              sizeof(words));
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
  const AttributePayload& name = found.value();
  if (!name) {
    return std::optional<LinkEntry>();
  }
  auto text = ReadText(*name, "IFLA_IFNAME");
  if (!text) {
    return text.error();
  }
  ifinfomsg header;
  // FindMessageAttr has already failed on a message shorter than an ifinfomsg, so the whole header
  // is there to copy.
  std::memcpy(&header, reinterpret_cast<const uint8_t*>(&message) + NLMSG_HDRLEN, sizeof(header));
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
  if (const AttributePayload& kind = table[TCA_KIND]) {
    auto text = ReadText(*kind, "TCA_KIND");
    if (!text) {
      return text.error();
    }
    object.kind = std::move(text.value());
  }
  if (const AttributePayload& stats = table[TCA_STATS]) {
    auto read = ReadStats(*stats);
    if (!read) {
      return read.error();
    }
    object.stats = read.value();
  }
  // Stays empty without a TCA_STATS2, and stands in below when there is no TCA_XSTATS.
  AttributePayload app;
  if (const AttributePayload& stats2 = table[TCA_STATS2]) {
    auto read = ReadStats2(*stats2, app);
    if (!read) {
      return read.error();
    }
    object.stats2 = read.value();
  }
  // The kernel copies a discipline's own statistics into TCA_XSTATS too, but
  // only those it writes as one struct: cake writes a nest of attributes into
  // TCA_STATS2 alone.
  if (const AttributePayload& xstats = table[TCA_XSTATS] ? table[TCA_XSTATS] : app) {
    // Copied, since the payload points into the message. An attribute that is present but empty
    // still sets xstats, unlike a missing one.
    object.xstats.emplace(xstats->begin(), xstats->end());
  }
  if (const AttributePayload& options = table[TCA_OPTIONS]) {
    // Missing and empty options look the same afterwards: no bytes.
    object.options.assign(options->begin(), options->end());
  }
  if (const AttributePayload& chain = table[TCA_CHAIN]) {
    // The size test also makes the dereference below valid, as NumberOf has a value for 4 bytes.
    // It would accept an 8-byte payload too, which the cast would then cut.
    if (chain->size() != sizeof(uint32_t)) return MalformedReply("TCA_CHAIN is no 32-bit number");
    object.chain = static_cast<uint32_t>(*NumberOf(*chain));
  }
  return object;
}

Result<TcActions> DecodeActions(std::span<const uint8_t> list) {
  // Fails when the entries are not numbered 1, 2, 3 and so on, or are more than TCA_ACT_MAX_PRIO;
  // an empty list is valid and gives no actions. One bad action fails the whole list, since
  // leaving it out would shift the place of those after it.
  const auto entries = ReadAttributeList(list, TCA_ACT_MAX_PRIO);
  if (!entries) return MalformedReply("action list out of order or past its end");
  TcActions actions;
  actions.reserve(entries->size());
  for (const std::span<const uint8_t> entry : *entries) {
    auto table = ParseNestedAttrs<TCA_ACT_MAX>(entry, "an action");
    if (!table) return table.error();
    const AttrTable<TCA_ACT_MAX>& attrs = table.value();
    TcAction action;
    if (!attrs[TCA_ACT_KIND]) return MalformedReply("action without TCA_ACT_KIND");
    auto kind = ReadText(*attrs[TCA_ACT_KIND], "TCA_ACT_KIND");
    if (!kind) return kind.error();
    action.kind = std::move(kind.value());
    if (const AttributePayload& index = attrs[TCA_ACT_INDEX]) {
      if (index->size() != sizeof(uint32_t)) {
        return MalformedReply("TCA_ACT_INDEX is no 32-bit number");
      }
      action.index = static_cast<uint32_t>(*NumberOf(*index));
    }
    if (const AttributePayload& stats = attrs[TCA_ACT_STATS]) {
      // ReadStats2 needs somewhere to put the action's own statistics; they are dropped here.
      AttributePayload app;
      auto read = ReadStats2(*stats, app);
      if (!read) return read.error();
      action.stats = read.value();
    }
    if (const AttributePayload& options = attrs[TCA_ACT_OPTIONS]) {
      action.options.assign(options->begin(), options->end());
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

Result<std::optional<TcObject>> DecodeTcRecord(const nlmsghdr& message) {
  auto object = DecodeTcObject(message);
  if (!object) {
    return object.error();
  }
  // Never an empty optional: unlike DecodeLink, this passes over no message.
  return std::optional<TcObject>(std::move(object.value()));
}

}  // namespace shaperstat::tc
