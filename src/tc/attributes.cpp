/*
 * Reads attribute nests into tables, single payloads and ordered lists, each through
 * ForEachAttribute; the payloads are views, so the caller keeps the bytes alive.
 */
#include "tc/attributes.hpp"

namespace shaperstat::tc {

Status ReadAttributes(std::span<const uint8_t> attributes, std::span<AttributePayload> by_type) {
  const bool whole = ForEachAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type < by_type.size()) by_type[type] = p;
    return true;
  });
  if (!whole) return Error{"malformed attribute nest"};
  return Ok();
}

std::optional<AttributePayload> FindAttribute(std::span<const uint8_t> attributes, uint16_t type) {
  AttributePayload found;
  const bool whole = ForEachAttribute(attributes, [&](uint16_t each, std::span<const uint8_t> p) {
    if (each == type) found = p;
    // Goes on after a match, so that a later duplicate replaces it and a malformed tail still
    // fails the nest.
    return true;
  });
  if (!whole) return std::nullopt;
  return found;
}

std::optional<uint64_t> NumberOf(std::span<const uint8_t> payload) {
  if (payload.size() == sizeof(uint32_t)) {
    uint32_t value = 0;
    std::memcpy(&value, payload.data(), sizeof(value));
    return value;
  }
  if (payload.size() == sizeof(uint64_t)) {
    uint64_t value = 0;
    // Netlink aligns payloads to 4 bytes, which may be too little to read a uint64_t in place.
    std::memcpy(&value, payload.data(), sizeof(value));
    return value;
  }
  return std::nullopt;
}

std::optional<std::vector<std::span<const uint8_t>>> ReadAttributeList(
    std::span<const uint8_t> attributes, std::size_t most) {
  std::vector<std::span<const uint8_t>> entries;
  bool in_order = true;
  const bool whole = ForEachAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> p) {
    // With two entries held, the next type must be 3. Stopping early makes the walk return true,
    // hence the separate test of in_order below.
    in_order = type == entries.size() + 1 && entries.size() < most;
    if (in_order) entries.push_back(p);
    return in_order;
  });
  if (!whole || !in_order) return std::nullopt;
  return entries;
}

}  // namespace shaperstat::tc
