#include "collectors/discipline.hpp"

#include <cstring>
#include <vector>

#include "collectors/disciplines/tables.hpp"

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

}  // namespace

std::optional<XstatsRecord> ReadFixedRecord(const DisciplineTable& table,
                                            const tc::TcObject& object) {
  const tc::Bytes& payload = *object.xstats;
  if (payload.size() < table.record_size || table.record_size > XstatsRecord::kCapacity) {
    return std::nullopt;
  }
  XstatsRecord record;
  std::memcpy(record.bytes.data(), payload.data(), table.record_size);
  record.size = table.record_size;
  return record;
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

std::optional<XstatsRecord> ReadRecord(const DisciplineTable& table, const tc::TcObject& object) {
  if (object.kind != table.kind || SourceBytes(table, object) == nullptr) return std::nullopt;
  return table.read(table, object);
}

double FieldValue(const XstatsRecord& record, const XstatsField& field) {
  return IntegerValue(record, field) * field.unit;
}

std::span<const DisciplineTable* const> DisciplineTables() {
#define SHAPERSTAT_TABLE_ADDRESS(table) &disciplines::table,
  static constexpr const DisciplineTable* kTables[] = {
      SHAPERSTAT_DISCIPLINE_TABLES(SHAPERSTAT_TABLE_ADDRESS)};
#undef SHAPERSTAT_TABLE_ADDRESS
  return kTables;
}

}  // namespace shaperstat::collectors
