#pragma once
// The eleven kinds' tables, one per file in this folder, and the compile-time
// checks their field lists go through.

#include <cstddef>
#include <span>

#include "collectors/discipline.hpp"

namespace shaperstat::collectors::disciplines {

extern const DisciplineTable kQdiscCbq;
extern const DisciplineTable kQdiscChoke;
extern const DisciplineTable kQdiscCodel;
extern const DisciplineTable kQdiscFq;
extern const DisciplineTable kQdiscFqCodel;
extern const DisciplineTable kQdiscHfsc;
extern const DisciplineTable kQdiscHtb;
extern const DisciplineTable kQdiscPie;
extern const DisciplineTable kQdiscRed;
extern const DisciplineTable kQdiscSfb;
extern const DisciplineTable kQdiscSfq;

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
