#pragma once
// What the discipline tables of this folder share: the declarations of every
// table of the list, and the compile-time checks their field lists go through.

#include <cstddef>
#include <span>

#include "collectors/discipline.hpp"
#include "collectors/disciplines/list.hpp"

namespace shaperstat::collectors::disciplines {

#define SHAPERSTAT_DECLARE_TABLE(table) extern const DisciplineTable table;
SHAPERSTAT_DISCIPLINE_TABLES(SHAPERSTAT_DECLARE_TABLE)
#undef SHAPERSTAT_DECLARE_TABLE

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

}  // namespace shaperstat::collectors::disciplines
