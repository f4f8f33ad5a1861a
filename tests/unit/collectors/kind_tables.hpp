#pragma once
// Every record table of every described kind, with its kind.

#include <vector>

#include "collectors/kind.hpp"

namespace shaperstat::collectors {

struct KindTable {
  const KindDescriptor* kind;
  const DisciplineTable* table;
};

inline std::vector<KindTable> AllTables() {
  std::vector<KindTable> all;
  for (const KindDescriptor* kind : Kinds()) {
    for (const DisciplineTable* table : kind->tables) all.push_back({kind, table});
  }
  return all;
}

// The tins of cake, the one nested table.
inline const NestedTable& CakeTins() { return *FindKind("cake")->nested; }

}  // namespace shaperstat::collectors
