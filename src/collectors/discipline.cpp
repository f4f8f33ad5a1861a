#include "collectors/discipline.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "collectors/disciplines/tables.hpp"
#include "tc/attributes.hpp"

namespace shaperstat::collectors {
namespace {

template <typename T>
T Load(const XstatsRecord& record, std::size_t offset) {
  T value{};
  std::memcpy(&value, record.bytes.data() + offset, sizeof(T));
  return value;
}

double IntegerValue(const XstatsRecord& record, const XstatsField& field) {
  if (field.offset + disciplines::FieldWidth(field.type) > record.size) return 0.0;
  switch (field.type) {
    case FieldType::kU32:
      return static_cast<double>(Load<uint32_t>(record, field.offset));
    case FieldType::kS32:
      return static_cast<double>(Load<int32_t>(record, field.offset));
    case FieldType::kU64:
      return static_cast<double>(Load<uint64_t>(record, field.offset));
    case FieldType::kS64:
      return static_cast<double>(Load<int64_t>(record, field.offset));
  }
  return 0.0;
}

// A 32- or 64-bit number attribute's value, widened; nothing for another length.
std::optional<uint64_t> AttributeNumber(std::span<const uint8_t> payload) {
  if (payload.size() == sizeof(uint32_t)) {
    uint32_t value = 0;
    std::memcpy(&value, payload.data(), sizeof(value));
    return value;
  }
  if (payload.size() == sizeof(uint64_t)) {
    uint64_t value = 0;
    std::memcpy(&value, payload.data(), sizeof(value));
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<XstatsRecord> RecordOf(std::span<const uint8_t> bytes, std::size_t size) {
  if (bytes.size() < size || size > XstatsRecord::kCapacity) return std::nullopt;
  XstatsRecord record;
  std::memcpy(record.bytes.data(), bytes.data(), size);
  record.size = size;
  return record;
}

std::optional<XstatsRecord> ReadFixedRecord(const DisciplineTable& table,
                                            const tc::TcObject& object) {
  const tc::Bytes& payload = *object.xstats;
  return RecordOf({payload.data(), payload.size()}, table.record_size);
}

const tc::Bytes* SourceBytes(const DisciplineTable& table, const tc::TcObject& object) {
  switch (table.source) {
    case RecordSource::kXstats:
      return object.xstats ? &*object.xstats : nullptr;
    case RecordSource::kOptions:
      return object.options.empty() ? nullptr : &object.options;
  }
  return nullptr;
}

std::optional<XstatsRecord> ReadAttributeRecord(std::span<const uint8_t> attributes,
                                                std::span<const XstatsField> fields,
                                                std::size_t record_size) {
  if (record_size > XstatsRecord::kCapacity) return std::nullopt;
  constexpr std::size_t kSlot = sizeof(uint64_t);
  XstatsRecord record;
  record.size = record_size;
  std::array<bool, XstatsRecord::kCapacity / kSlot> read{};
  for (const XstatsField& field : fields) read[field.offset / kSlot] = true;
  std::array<bool, XstatsRecord::kCapacity / kSlot> seen{};
  bool numbers = true;
  const bool walked =
      tc::ForEachAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> payload) {
        if (AttributeSlot(type) >= record_size || !read[type]) return true;
        const std::optional<uint64_t> value = AttributeNumber(payload);
        if (!value) {
          numbers = false;
          return false;
        }
        std::memcpy(record.bytes.data() + AttributeSlot(type), &*value, sizeof(*value));
        seen[type] = true;
        return true;
      });
  if (!walked || !numbers || seen != read) return std::nullopt;
  return record;
}

std::optional<XstatsRecord> ReadAttributeRecord(const DisciplineTable& table,
                                                const tc::TcObject& object) {
  const tc::Bytes& payload = *SourceBytes(table, object);
  return ReadAttributeRecord({payload.data(), payload.size()}, table.fields, table.record_size);
}

std::optional<XstatsRecord> ReadRecord(const DisciplineTable& table, const tc::TcObject& object) {
  if (SourceBytes(table, object) == nullptr) return std::nullopt;
  return table.read(table, object);
}

double FieldValue(const XstatsRecord& record, const XstatsField& field) {
  return IntegerValue(record, field) * field.unit;
}

}  // namespace shaperstat::collectors
