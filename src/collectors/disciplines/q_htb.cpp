// HTB: struct tc_htb_xstats. The kernel sends it with htb classes; a qdisc
// object of kind "htb" that carries it is exported here. `tokens` is not.

#include <linux/pkt_sched.h>

#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"qdiscHtbBorrows", "qdisc_htb_borrows", "HTB borrows xstat", offsetof(tc_htb_xstats, borrows),
     FieldType::kU32},
    {"qdiscHtbCtokens", "qdisc_htb_ctokens", "HTB ctokens xstat", offsetof(tc_htb_xstats, ctokens),
     FieldType::kS32},
    {"qdiscHtbGiants", "qdisc_htb_giants", "HTB giants xstat", offsetof(tc_htb_xstats, giants),
     FieldType::kU32},
    {"qdiscHtbLends", "qdisc_htb_lends", "HTB lends xstat", offsetof(tc_htb_xstats, lends),
     FieldType::kU32},
};
static_assert(FieldsFit(kFields, sizeof(tc_htb_xstats)));

}  // namespace

const DisciplineTable kQdiscHtb{"QdiscHtb", "htb", sizeof(tc_htb_xstats), &ReadFixedRecord,
                                kFields};

}  // namespace shaperstat::collectors::disciplines
