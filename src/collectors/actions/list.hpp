#pragma once
// Every kind of action the exporter describes: one line each, naming the
// descriptor that the kind's file in this folder defines (in namespace
// collectors::actions), in the order their collectors register. An action of
// a kind not listed still has its counters.

#include "collectors/filter_kind.hpp"

#define SHAPERSTAT_ACTION_KINDS(KIND) \
  KIND(kPolice)                       \
  KIND(kMirred)                       \
  KIND(kGact)                         \
  KIND(kSkbedit)                      \
  KIND(kVlan)                         \
  KIND(kPedit)                        \
  KIND(kCsum)                         \
  KIND(kNat)                          \
  KIND(kConnmark)                     \
  KIND(kCtinfo)                       \
  KIND(kCt)                           \
  KIND(kTunnelKey)                    \
  KIND(kSample)                       \
  KIND(kSkbmod)                       \
  KIND(kMpls)                         \
  KIND(kBpfAction)                    \
  KIND(kGate)

namespace shaperstat::collectors::actions {
#define SHAPERSTAT_DECLARE_ACTION_KIND(kind) extern const ActionKind kind;
SHAPERSTAT_ACTION_KINDS(SHAPERSTAT_DECLARE_ACTION_KIND)
#undef SHAPERSTAT_DECLARE_ACTION_KIND
}  // namespace shaperstat::collectors::actions
