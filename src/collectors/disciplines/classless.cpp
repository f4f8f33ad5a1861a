// Kinds without records of their own whose class dump lists nothing: the
// walk need not ask for it.

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {

const KindDescriptor kNoqueue{"noqueue", Classes::kNone};
const KindDescriptor kPfifoFast{"pfifo_fast", Classes::kNone};
const KindDescriptor kPfifo{"pfifo", Classes::kNone};
const KindDescriptor kBfifo{"bfifo", Classes::kNone};
const KindDescriptor kPfifoHeadDrop{"pfifo_head_drop", Classes::kNone};
// Their class operations list no class.
const KindDescriptor kIngress{"ingress", Classes::kNone};
const KindDescriptor kClsact{"clsact", Classes::kNone};

}  // namespace shaperstat::collectors::disciplines
