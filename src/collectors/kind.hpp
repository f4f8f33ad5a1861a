#pragma once
// Everything the exporter knows of one kind of qdisc, found by its TCA_KIND:
// whether its qdiscs have classes, and whether those classes are its flows;
// the tables of the records its qdiscs and classes carry; and a table of
// records nested several to an object (cake's tins). The walk, the selection
// and the registration read descriptors; nothing else knows a kind by name.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/discipline.hpp"
#include "tc/types.hpp"

namespace shaperstat::collectors {

// What a kind's class dump lists.
enum class Classes {
  kNone,   // nothing: no class operations, or (ingress, clsact) ones that list nothing
  kOwn,    // classes of its own, or the classes that hold its child qdiscs
  kFlows,  // one class per flow of the qdisc (sfq, fq_codel, cake)
};

// Records that an object carries several of, each exported with its index and
// its name as two more labels.
struct NestedTable {
  std::string_view collector;           // collector name, e.g. QdiscCakeTin
  std::span<const XstatsField> fields;  // in emission order
  // The object's records in the kernel's order; nothing when they are malformed.
  std::optional<std::vector<XstatsRecord>> (*read)(const tc::TcObject& object);
  std::string_view index_label;  // e.g. tin
  std::string_view name_label;   // e.g. tin_name
  // A record's name by its index among `count`.
  std::string (*name)(std::size_t index, std::size_t count);
};

struct KindDescriptor {
  std::string_view kind;  // TCA_KIND, matched exactly
  Classes classes = Classes::kOwn;
  std::span<const DisciplineTable* const> tables = {};  // qdisc records, then class records
  const NestedTable* nested = nullptr;
};

// Every described kind, in the order their collectors register
// (disciplines/list.hpp).
std::span<const KindDescriptor* const> Kinds();

// The descriptor of a kind; null for a kind none describes, which is read as
// one with classes of its own and no records.
const KindDescriptor* FindKind(std::string_view kind);

// What the class dump of a qdisc of this kind lists.
Classes ClassesOf(std::string_view kind);

}  // namespace shaperstat::collectors
