// PIE: struct tc_pie_xstats. Kernels that know the dequeue-rate estimator
// option carry dq_rate_estimating after avg_dq_rate; older ones (whose record
// also begins with a 64-bit prob) place packets_in..ecn_mark one word earlier.
// Both send 40 bytes (the older record is padded to the alignment of prob), so
// the length cannot tell them apart; the qdisc's options can: only the newer
// kernels send TCA_PIE_DQ_RATE_ESTIMATOR. An older record is widened to the
// newer layout, so the field offsets below are those of the system header.

#include <linux/pkt_sched.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

constexpr XstatsField kFields[] = {
    {"qdiscPieAvgDqRate", "qdisc_pie_avg_dq_rate", "PIE avgdqrate xstat",
     offsetof(tc_pie_xstats, avg_dq_rate), FieldType::kU32},
    {"qdiscPieDelay", "qdisc_pie_delay", "PIE delay xstat", offsetof(tc_pie_xstats, delay),
     FieldType::kU32},
    {"qdiscPieDropped", "qdisc_pie_dropped", "PIE dropped xstat", offsetof(tc_pie_xstats, dropped),
     FieldType::kU32},
    {"qdiscPieEcnMark", "qdisc_pie_ecn_mark", "PIE ecnmark xstat",
     offsetof(tc_pie_xstats, ecn_mark), FieldType::kU32},
    {"qdiscPieMaxq", "qdisc_pie_maxq", "PIE maxq xstat", offsetof(tc_pie_xstats, maxq),
     FieldType::kU32},
    {"qdiscPieOverLimit", "qdisc_pie_overlimit", "PIE overlimit xstat",
     offsetof(tc_pie_xstats, overlimit), FieldType::kU32},
    {"qdiscPiePacketsIn", "qdisc_pie_packets_in", "PIE packets_in xstat",
     offsetof(tc_pie_xstats, packets_in), FieldType::kU32},
    {"qdiscPieProb", "qdisc_pie_prob", "PIE prob xstat", offsetof(tc_pie_xstats, prob),
     FieldType::kU64},
};
static_assert(FieldsFit(kFields, sizeof(tc_pie_xstats)));

// The word that older kernels lack; their fields end one word earlier.
constexpr std::size_t kMissingWord = offsetof(tc_pie_xstats, dq_rate_estimating);
constexpr std::size_t kWord = sizeof(uint32_t);
constexpr std::size_t kFieldsEnd = offsetof(tc_pie_xstats, ecn_mark) + sizeof(uint32_t);
constexpr std::size_t kOldRecordSize = kFieldsEnd - kWord;
static_assert(kOldRecordSize + kWord == sizeof(tc_pie_xstats));

// Whether the record has the current layout: nothing when the options are
// malformed. An object whose options were not kept gives no sign of an older
// kernel; the current layout is assumed then.
std::optional<bool> SendsCurrentLayout(const tc::TcObject& object) {
  const auto options = OptionsOf<TCA_PIE_DQ_RATE_ESTIMATOR + 1>(object);
  if (!options) return std::nullopt;
  return object.options.empty() || (*options)[TCA_PIE_DQ_RATE_ESTIMATOR].has_value();
}

std::optional<XstatsRecord> ReadPieRecord(const DisciplineTable& table,
                                          const tc::TcObject& object) {
  const std::optional<bool> current = SendsCurrentLayout(object);
  if (!current) return std::nullopt;
  if (*current) return ReadFixedRecord(table, object);
  const tc::Bytes& payload = *object.xstats;
  if (payload.size() < kOldRecordSize) return std::nullopt;
  XstatsRecord record;
  std::memcpy(record.bytes.data(), payload.data(), kMissingWord);
  std::memcpy(record.bytes.data() + kMissingWord + kWord, payload.data() + kMissingWord,
              kOldRecordSize - kMissingWord);
  record.size = table.record_size;
  return record;
}

}  // namespace

const DisciplineTable kQdiscPie{"QdiscPie", sizeof(tc_pie_xstats), &ReadPieRecord, kFields};

namespace {
constexpr const DisciplineTable* kTables[] = {&kQdiscPie};
}  // namespace

const KindDescriptor kPie{"pie", Classes::kNone, kTables};

}  // namespace shaperstat::collectors::disciplines
