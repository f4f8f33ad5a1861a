#pragma once
// The attributes inside a nest whose payload the decoder keeps as bytes (the
// options of a qdisc or class, TCA_OPTIONS): each one's payload by type, as a
// discipline's own options are read by the table of its kind.

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"

namespace shaperstat::tc {

// An attribute's payload; nothing when the nest holds no attribute of its type.
using AttributePayload = std::optional<std::span<const uint8_t>>;

// Fills by_type[t] with the payload of the nest's attribute of type t (without
// its flag bits; the last one of a type wins) for every t below
// by_type.size(); attributes of other types are stepped over. The payloads
// point into `attributes`. Fails, with by_type holding what came before, on a
// header that is shorter than itself or runs past the end, and on trailing
// bytes too few for a header.
Status ReadAttributes(std::span<const uint8_t> attributes, std::span<AttributePayload> by_type);

}  // namespace shaperstat::tc
