#pragma once
// What the kinds' files of this folder share: the declarations of every
// descriptor of the list, and the compile-time checks their field lists go
// through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "collectors/discipline.hpp"
#include "collectors/disciplines/list.hpp"
#include "collectors/kind.hpp"
#include "tc/attributes.hpp"

namespace shaperstat::collectors::disciplines {

#define SHAPERSTAT_DECLARE_KIND(kind) extern const KindDescriptor kind;
SHAPERSTAT_KINDS(SHAPERSTAT_DECLARE_KIND)
#undef SHAPERSTAT_DECLARE_KIND

constexpr std::size_t FieldWidth(FieldType type) {
  return type == FieldType::kU64 || type == FieldType::kS64 ? 8 : 4;
}

// True when every field lies inside a record of `record_size` bytes and the
// record fits the fixed buffer of XstatsRecord.
constexpr bool FieldsFit(std::span<const XstatsField> fields, std::size_t record_size) {
  if (record_size > XstatsRecord::kCapacity) return false;
  for (const XstatsField& field : fields) {
    if (field.offset + FieldWidth(field.type) > record_size) return false;
  }
  return true;
}

// The reader for records that open with a 32-bit type word naming their form
// (fq_codel's qdisc and class forms): the record only when the word is `FormType`
// and the payload holds all of the table's record.
template <uint32_t FormType>
std::optional<XstatsRecord> ReadRecordOfType(const DisciplineTable& table,
                                             const tc::TcObject& object) {
  const tc::Bytes& payload = *object.xstats;
  uint32_t type = 0;
  if (payload.size() < sizeof(type)) return std::nullopt;
  std::memcpy(&type, payload.data(), sizeof(type));
  if (type != FormType) return std::nullopt;
  return ReadFixedRecord(table, object);
}

// The payloads of the object's options (TCA_OPTIONS) by attribute type, for
// the types below N; nothing when the options are malformed.
template <std::size_t N>
std::optional<std::array<tc::AttributePayload, N>> OptionsOf(const tc::TcObject& object) {
  std::array<tc::AttributePayload, N> by_type;
  if (!tc::ReadAttributes({object.options.data(), object.options.size()}, by_type)) {
    return std::nullopt;
  }
  return by_type;
}

// A bucket's size as tc prints it: the kernel keeps a bucket as the time to
// send it at the rate, in psched ticks of 64 ns; tc turns the ticks into whole
// microseconds, then into bytes (or packets) at the rate, dropping the
// fraction.
inline uint64_t BucketBytes(uint64_t rate, uint64_t ticks) {
  constexpr uint64_t kNanosecondsPerTick = 64;
  const uint64_t microseconds = ticks * kNanosecondsPerTick / 1000;
  return static_cast<uint64_t>(static_cast<double>(rate) * static_cast<double>(microseconds) / 1e6);
}

// The 64-bit number of an attribute that replaces a 32-bit field (a rate
// past 4 GB/s), where the kernel sent it: `value` is left as it is when it did
// not. False when the attribute is too short.
inline bool Read64BitNumber(const tc::AttributePayload& attribute, uint64_t& value) {
  if (!attribute) return true;
  if (attribute->size() < sizeof(value)) return false;
  std::memcpy(&value, attribute->data(), sizeof(value));
  return true;
}

}  // namespace shaperstat::collectors::disciplines
