#pragma once
// Walking a sequence of netlink attributes held as bytes: the attributes of a
// reply message, a nest's payload, or the options or statistics an object
// keeps raw. This is the one attribute walk: the decoding of replies and the
// readers that hand discipline tables their values all go through it.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::tc {

// Calls visit(type, payload) for each attribute of `attributes` in order, with
// the type stripped of its flag bits, until visit returns false. False when an
// attribute is malformed: a header too short for itself, a length past the end,
// or trailing bytes too few for a header. Every length is checked before use,
// in unsigned arithmetic that cannot wrap.
template <class Visit>
bool ForEachAttribute(std::span<const uint8_t> attributes, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < attributes.size()) {
    if (attributes.size() - pos < NLA_HDRLEN) return false;
    nlattr header{};
    std::memcpy(&header, attributes.data() + pos, sizeof(header));
    if (header.nla_len < NLA_HDRLEN || header.nla_len > attributes.size() - pos) return false;
    const auto type = static_cast<uint16_t>(header.nla_type & NLA_TYPE_MASK);
    if (!visit(type, attributes.subspan(pos + NLA_HDRLEN, header.nla_len - NLA_HDRLEN))) {
      return true;
    }
    pos += NLA_ALIGN(header.nla_len);  // past the end only after the last attribute
  }
  return true;
}

// An attribute's payload; nothing when the nest holds no attribute of its type.
using AttributePayload = std::optional<std::span<const uint8_t>>;

// Fills by_type[t] with the payload of the nest's attribute of type t (the
// last one of a type wins) for every t below by_type.size(); attributes of
// other types are stepped over. The payloads point into `attributes`. Fails,
// with by_type holding what came before, on a malformed attribute.
Status ReadAttributes(std::span<const uint8_t> attributes, std::span<AttributePayload> by_type);

// The payload of a nest's attribute of `type` (the last one of the type), or
// nothing inside when there is none; nothing at all when the nest is
// malformed. Every attribute is checked, as ReadAttributes checks them.
std::optional<AttributePayload> FindAttribute(std::span<const uint8_t> attributes, uint16_t type);

// A number attribute's value: a payload of 32 or 64 bits, widened; nothing for
// another length.
std::optional<uint64_t> NumberOf(std::span<const uint8_t> payload);

// The payloads of a nest that lists its entries as attributes numbered 1, 2, …
// in order (as cake lists its tins), at most `most` of them. Nothing when the
// nest is malformed, out of order or longer.
std::optional<std::vector<std::span<const uint8_t>>> ReadAttributeList(
    std::span<const uint8_t> attributes, std::size_t most);

}  // namespace shaperstat::tc
