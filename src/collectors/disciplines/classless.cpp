// Kinds without records of their own.

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {

// Their class dump lists nothing: the walk need not ask for it.
const KindDescriptor kNoqueue{"noqueue", Classes::kNone};
const KindDescriptor kPfifoFast{"pfifo_fast", Classes::kNone};
const KindDescriptor kPfifo{"pfifo", Classes::kNone};
const KindDescriptor kBfifo{"bfifo", Classes::kNone};
const KindDescriptor kPfifoHeadDrop{"pfifo_head_drop", Classes::kNone};
// Their class operations list no class; their hooks hold the filters of the
// packets coming in (both) and going out (clsact).
const KindDescriptor kIngress{"ingress", Classes::kNone, {}, nullptr, FilterBlocks::kIngressHook};
const KindDescriptor kClsact{"clsact", Classes::kNone, {}, nullptr, FilterBlocks::kClsactHooks};
// Classes, but no filters: the walk need not ask for their filter dumps.
const KindDescriptor kTbf{"tbf"};
const KindDescriptor kMq{"mq"};
const KindDescriptor kMqprio{"mqprio"};
const KindDescriptor kNetem{"netem"};

}  // namespace shaperstat::collectors::disciplines
