#pragma once
// Every kind of filter the exporter describes: one line each, naming the
// descriptor that the kind's file in this folder defines (in namespace
// collectors::filters), in the order their collectors register.

#include "collectors/filter_kind.hpp"

#define SHAPERSTAT_FILTER_KINDS(KIND) \
  KIND(kU32)                          \
  KIND(kFlower)                       \
  KIND(kMatchall)                     \
  KIND(kFw)                           \
  KIND(kBasic)                        \
  KIND(kBpf)                          \
  KIND(kRoute)                        \
  KIND(kCgroup)                       \
  KIND(kFlow)

namespace shaperstat::collectors::filters {
#define SHAPERSTAT_DECLARE_FILTER_KIND(kind) extern const FilterKind kind;
SHAPERSTAT_FILTER_KINDS(SHAPERSTAT_DECLARE_FILTER_KIND)
#undef SHAPERSTAT_DECLARE_FILTER_KIND
}  // namespace shaperstat::collectors::filters
