/*
 * Checks the netlink attribute readers on byte buffers built by hand, with no kernel involved.
 * Attribute and Concat build a nest, which is copied into a buffer of its exact size and handed to
 * ReadAttributes or ReadAttributeList; NumberOf gets bare payloads instead. The readers return
 * views into that buffer, so it has to outlive the comparison with the expected bytes.
 * ReadAttributes is held to what it filled in even when it refuses the nest, whereas a refused
 * list yields no entries.
 */
#include "tc/attributes.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shaperstat::tc {
namespace {

using Encoded = std::vector<uint8_t>;

// One attribute: its header (length as given, or the true one) and payload,
// padded to the alignment unless told not to.
Encoded Attribute(uint16_t type, Encoded payload, bool pad = true, int length = -1) {
  // The length counts header and payload but not the padding: payload {7} gives 4 + 1 = 5, though
  // the attribute fills 8 bytes. A given length changes only this field, so a 9 over four payload
  // bytes claims one byte more than the 8 present.
  const auto len = static_cast<uint16_t>(length < 0 ? NLA_HDRLEN + payload.size() : length);
  // Length and type are written low byte first, which is the host order the reader expects on a
  // little-endian machine.
  Encoded bytes = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
                   static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // The next attribute must start on a 4-byte boundary. Without padding, the attribute can only
  // stand last in a nest.
  if (pad) bytes.resize(NLA_ALIGN(bytes.size()), 0);
  return bytes;
}

Encoded Concat(std::initializer_list<Encoded> parts) {
  Encoded all;
  for (const Encoded& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Type 4, used in the table through this constant, is thus the first one outside the result array.
constexpr std::size_t kTypes = 4;  // the reader asks for types 0..3

// When ok is false, expected still counts: it holds the payloads found before the walk met the bad
// attribute.
struct AttributesCase {
  std::string label;
  Encoded attributes;
  bool ok;
  std::map<std::size_t, Encoded> expected;  // payload by type; other types absent
};

// Lets GoogleTest print a failing parameter by its label instead of by its raw bytes.
std::ostream& operator<<(std::ostream& out, const AttributesCase& c) { return out << c.label; }

// The refused cases differ in where the length goes wrong. A length of 3 cannot cover the 4-byte
// header, and 0 would keep a walk that advances by it on the same spot for ever. A length of 200
// in a 16-byte nest hides the attribute behind it, so type 2 must not be reported either.
const AttributesCase kCases[] = {
    {"empty", {}, true, {}},
    {"each_type_once",
     Concat({Attribute(1, {1, 2, 3, 4}), Attribute(3, {5, 6, 7, 8, 9, 10, 11, 12})}),
     true,
     {{1, {1, 2, 3, 4}}, {3, {5, 6, 7, 8, 9, 10, 11, 12}}}},
    {"last_of_a_type_wins", Concat({Attribute(2, {1}), Attribute(2, {9, 9})}), true, {{2, {9, 9}}}},
    {"payload_ends_before_padding",
     Concat({Attribute(1, {7}), Attribute(2, {8, 8, 8, 8, 8})}),
     true,
     {{1, {7}}, {2, {8, 8, 8, 8, 8}}}},
    {"last_attribute_unpadded",
     Concat({Attribute(1, {1, 2, 3, 4}), Attribute(2, {5}, false)}),
     true,
     {{1, {1, 2, 3, 4}}, {2, {5}}}},
    {"empty_payload", Attribute(3, {}), true, {{3, {}}}},
    {"flag_bits_stripped", Attribute(2 | NLA_F_NESTED, {4, 4, 4, 4}), true, {{2, {4, 4, 4, 4}}}},
    {"types_not_asked_for_stepped_over",
     Concat({Attribute(kTypes, {1, 1, 1, 1}), Attribute(900, {2}), Attribute(1, {3, 3, 3, 3})}),
     true,
     {{1, {3, 3, 3, 3}}}},
    {"header_shorter_than_itself",
     Concat({Attribute(1, {1, 2, 3, 4}), Attribute(2, {}, true, 3)}),
     false,
     {{1, {1, 2, 3, 4}}}},
    {"zero_length_header", Attribute(2, {1, 2, 3, 4}, true, 0), false, {}},
    {"length_past_the_end", Attribute(1, {1, 2, 3, 4}, true, 9), false, {}},
    {"largest_length_past_the_end", Attribute(1, {1, 2, 3, 4}, true, 0xFFFF), false, {}},
    {"attribute_behind_an_overrunning_one",
     Concat({Attribute(1, {1, 2, 3, 4}, true, 200), Attribute(2, {5, 5, 5, 5})}),
     false,
     {}},
    {"trailing_bytes_too_few_for_a_header",
     Concat({Attribute(1, {1, 2, 3, 4}), Encoded{2, 0}}),
     false,
     {{1, {1, 2, 3, 4}}}},
};

class ReadAttributesTest : public testing::TestWithParam<AttributesCase> {};

TEST_P(ReadAttributesTest, FindsEachTypesPayloadOrRefusesTheNest) {
  const AttributesCase& c = GetParam();
  // Each payload is read from a buffer of exactly its length, so a read past
  // the end shows under the sanitizers.
  const std::vector<uint8_t> exact(c.attributes.begin(), c.attributes.end());
  // The array's size tells the reader which types are wanted, and each element's index is its
  // type.
  std::array<AttributePayload, kTypes> by_type;
  const Status status = ReadAttributes(exact, by_type);
  EXPECT_EQ(status.has_value(), c.ok);
  for (std::size_t type = 0; type < kTypes; ++type) {
    SCOPED_TRACE("type " + std::to_string(type));
    const auto wanted = c.expected.find(type);
    // Presence has to agree in both directions. Since a mismatch ends the test here, wanted is
    // known to point at an entry when it is dereferenced below.
    ASSERT_EQ(by_type[type].has_value(), wanted != c.expected.end());
    if (!by_type[type]) continue;
    EXPECT_EQ(Encoded(by_type[type]->begin(), by_type[type]->end()), wanted->second);
    // The payload must be a view into the buffer, not a copy. An empty payload at the very end may
    // start one past the last byte, which the inclusive bounds allow.
    EXPECT_GE(by_type[type]->data(), exact.data());
    EXPECT_LE(by_type[type]->data() + by_type[type]->size(), exact.data() + exact.size());
  }
}

// Labels become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Nests, ReadAttributesTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.label; });

TEST(NumberOfTest, WidensThirtyTwoAndSixtyFourBitPayloadsOnly) {
  // Bytes are read in little-endian order: 01 02 03 04 becomes 0x04030201. Lengths other than 4
  // and 8 give no number, rather than one cut short or filled up.
  const struct {
    Encoded payload;
    std::optional<uint64_t> number;
  } cases[] = {
      {{0x01, 0x02, 0x03, 0x04}, 0x04030201U},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFU},  // unsigned: not sign-extended
      {{1, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001U},
      {{}, std::nullopt},
      {{1, 2}, std::nullopt},
      {{1, 2, 3, 4, 5, 6}, std::nullopt},
      {Encoded(16, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const std::vector<uint8_t> exact(c.payload.begin(), c.payload.end());
    EXPECT_EQ(NumberOf(exact), c.number);
  }
}

// An entry's type is its position, counted from one, so a gap, a repeat or a late start refuses
// the whole list.
TEST(ReadAttributeListTest, TakesEntriesNumberedFromOneInOrderUpToTheLimit) {
  const Encoded one = Attribute(1, {1, 1, 1, 1});
  const Encoded two = Attribute(2, {2, 2});
  const Encoded three = Attribute(3, {3});
  const struct {
    std::string label;
    Encoded nest;
    std::optional<std::vector<Encoded>> entries;
  } cases[] = {
      {"empty", {}, std::vector<Encoded>{}},
      {"in_order", Concat({one, two, three}), std::vector<Encoded>{{1, 1, 1, 1}, {2, 2}, {3}}},
      {"at_the_limit", Concat({one, two, three, Attribute(4, {})}),
       std::vector<Encoded>{{1, 1, 1, 1}, {2, 2}, {3}, {}}},
      {"past_the_limit", Concat({one, two, three, Attribute(4, {}), Attribute(5, {})}),
       std::nullopt},
      {"starting_at_two", Concat({two, three}), std::nullopt},
      {"with_a_gap", Concat({one, three}), std::nullopt},
      {"repeated", Concat({one, one}), std::nullopt},
      {"malformed_after_the_entries", Concat({one, two, Encoded{2, 0}}), std::nullopt},
  };
  // Four entries still pass; a fifth makes the reader refuse the list instead of returning the
  // first four.
  constexpr std::size_t kMost = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> exact(c.nest.begin(), c.nest.end());
    const auto entries = ReadAttributeList(exact, kMost);
    ASSERT_EQ(entries.has_value(), c.entries.has_value());
    // A refused list has nothing more to compare, while the empty nest goes on, as it must give an
    // empty list.
    if (!entries) continue;
    std::vector<Encoded> read;
    // The entries are spans into exact, copied here so that they compare by content.
    for (std::span<const uint8_t> entry : *entries) read.emplace_back(entry.begin(), entry.end());
    EXPECT_EQ(read, *c.entries);
  }
}

}  // namespace
}  // namespace shaperstat::tc
