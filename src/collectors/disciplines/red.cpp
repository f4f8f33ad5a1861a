// RED: struct tc_red_xstats, exported in name order (early, marked, other,
// pdrop), which is not the record's order.

#include <linux/pkt_sched.h>
#include <cstddef>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"qdiscRedEarly", "qdisc_red_early", "RED early xstat", offsetof(tc_red_xstats, early),
     FieldType::kU32},
    {"qdiscRedMarked", "qdisc_red_marked", "RED marked xstat", offsetof(tc_red_xstats, marked),
     FieldType::kU32},
    {"qdiscRedOther", "qdisc_red_other", "RED other xstat", offsetof(tc_red_xstats, other),
     FieldType::kU32},
    {"qdiscRedPdrop", "qdisc_red_pdrop", "RED pdrop xstat", offsetof(tc_red_xstats, pdrop),
     FieldType::kU32},
};
static_assert(FieldsFit(kFields, sizeof(tc_red_xstats)));

}  // namespace

const DisciplineTable kQdiscRed{"QdiscRed", sizeof(tc_red_xstats), &ReadFixedRecord, kFields};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscRed};
}  // namespace

const KindDescriptor kRed{"red", Classes::kOwn, kTables};

}  // namespace shaperstat::collectors::disciplines
