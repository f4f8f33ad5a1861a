#include "tc/attributes.hpp"

#include <linux/netlink.h>

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace shaperstat::tc {

Status ReadAttributes(std::span<const uint8_t> attributes, std::span<AttributePayload> by_type) {
  constexpr std::size_t kHeader = NLA_HDRLEN;
  // Unsigned throughout, each length checked against what is left before it
  // is used: a header's length can never move the walk past the end.
  std::size_t pos = 0;
  while (pos < attributes.size()) {
    const std::size_t left = attributes.size() - pos;
    if (left < kHeader) {
      return Error{fmt::format("{} bytes after the last attribute, too few for a header", left)};
    }
    nlattr header{};
    std::memcpy(&header, attributes.data() + pos, sizeof(header));
    if (header.nla_len < kHeader || header.nla_len > left) {
      return Error{fmt::format("attribute of type {} and length {} at byte {} of {}",
                               header.nla_type & NLA_TYPE_MASK, header.nla_len, pos,
                               attributes.size())};
    }
    const std::size_t type = header.nla_type & NLA_TYPE_MASK;
    if (type < by_type.size())
      by_type[type] = attributes.subspan(pos + kHeader, header.nla_len - kHeader);
    // The padding of the last attribute may be left out.
    pos += NLA_ALIGN(header.nla_len);
  }
  return Ok();
}

}  // namespace shaperstat::tc
