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

}  // namespace shaperstat::tc
