/*
 * Checks how discipline tables turn the raw bytes of a traffic-control object into named metric
 * values. Test data is built as kernel structs or netlink attributes, wrapped in a tc::TcObject,
 * and matched to a table by kind, side and source; ReadRecord then decodes the payload and
 * FieldValue gives one number per table field. Three parameterised suites cover complete output in
 * table order, extreme widths and signs, and input that must yield no record. The plain tests at
 * the end hold the set of tables itself to rules of order, naming and uniqueness.
 */
#include "collectors/discipline.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tc/attributes.hpp"
#include "unit/collectors/cake_statistics.hpp"
#include "unit/collectors/kind_tables.hpp"

namespace shaperstat::collectors {
namespace {

using Bytes = tc::Bytes;
using Samples = std::vector<std::pair<std::string, double>>;

// Copies the object representation, so the bytes keep host byte order and the struct's own
// padding. T has to be trivially copyable for the memcpy to be valid.
template <typename T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// A record whose every byte differs from every other (1, 2, 3, ...), so that
// no two fields hold the same number and a field read at a wrong offset or
// width shows.
template <typename T>
T Patterned() {
  Bytes bytes(sizeof(T));
  // The cast wraps at 256, so the bytes stay distinct and nonzero only up to a record of 255
  // bytes. The first 127 bytes are all below 0x80, so a signed field there comes out positive;
  // negative numbers need cases with explicit values, as in EdgeCases.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Joins the parts end to end and adds no padding. An attribute that is followed by another must
// therefore already fill a multiple of four bytes, which U32Attribute and Attribute see to; the
// cases with stray trailing bytes rely on nothing being added here.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One netlink attribute carrying a 32-bit value.
Bytes U32Attribute(uint16_t type, uint32_t value) {
  // The length counts the header as well as the value: 4 + 4 = 8. That is already a multiple of
  // four, so no padding is needed, unlike in Attribute, which takes payloads of any size.
  const nlattr header{static_cast<uint16_t>(NLA_HDRLEN + sizeof(value)), type};
  return Concat({BytesOf(header), BytesOf(value)});
}

// The xstats argument separates two situations: nullopt means the object carries no extended
// statistics, while an empty Bytes means they are there with no content. For fq the second still
// gives a record of zeros, so the two must not be merged.
tc::TcObject Object(std::string kind, std::optional<Bytes> xstats, Bytes options = {}) {
  tc::TcObject object;
  object.kind = std::move(kind);
  object.xstats = std::move(xstats);
  object.options = std::move(options);
  return object;
}

constexpr ObjectKind kClass = ObjectKind::kClass;
constexpr RecordSource kOptions = RecordSource::kOptions;

// One kind can have up to four tables, as htb does: qdisc or class side, each from extended
// statistics or from options. All three keys are needed to pick one, and the first match is
// returned. A combination without a table throws, so a mistyped case fails its test instead of
// passing against another table.
const DisciplineTable& TableFor(std::string_view kind, ObjectKind objects = ObjectKind::kQdisc,
                                RecordSource source = RecordSource::kXstats) {
  for (const auto& [described, table] : AllTables()) {
    if (described->kind == kind && table->objects == objects && table->source == source) {
      return *table;
    }
  }
  throw std::invalid_argument("no table for kind " + std::string(kind));
}

// What a collector emits for the object: every field's metric name and value,
// in the table's order; nothing when the object holds no record.
std::optional<Samples> Emit(const DisciplineTable& table, const tc::TcObject& object) {
  // The optional result carries the distinction the suites test: nullopt is an object without a
  // readable record, whereas a record full of zeros still gives one sample per field.
  const std::optional<XstatsRecord> record = ReadRecord(table, object);
  if (!record.has_value()) return std::nullopt;
  Samples samples;
  for (const XstatsField& field : table.fields) {
    samples.emplace_back(std::string(field.name), FieldValue(*record, field));
  }
  return samples;
}

// --- PIE's two layouts ------------------------------------------------------

// The record of kernels that predate the dequeue-rate estimator option.
struct PieRecordWithoutEstimator {
  uint64_t prob;
  uint32_t delay;
  uint32_t avg_dq_rate;
  uint32_t packets_in;
  uint32_t dropped;
  uint32_t overlimit;
  uint32_t maxq;
  uint32_t ecn_mark;
};
// The fields here take 8 + 7 * 4 = 36 bytes, and alignment to the 64-bit member pads them to 40,
// the size of tc_pie_xstats. Length therefore cannot tell the two layouts apart, although
// packets_in sits at offset 16 in one and 20 in the other, so the options have to decide.
static_assert(sizeof(PieRecordWithoutEstimator) == sizeof(tc_pie_xstats));

// Copies by member name, so both layouts carry the same numbers and one PieSamples result serves
// as the expectation for either. Reading one layout as the other would shift the members from
// packets_in onwards by four bytes.
PieRecordWithoutEstimator WithoutEstimator(const tc_pie_xstats& pie) {
  return {pie.prob,    pie.delay,     pie.avg_dq_rate, pie.packets_in,
          pie.dropped, pie.overlimit, pie.maxq,        pie.ecn_mark};
}

// TCA_OPTIONS of a pie qdisc on a kernel with and without the estimator.
const Bytes kPieOptionsWithEstimator =
    Concat({U32Attribute(TCA_PIE_TARGET, 15000), U32Attribute(TCA_PIE_LIMIT, 1000),
            U32Attribute(TCA_PIE_ECN, 0), U32Attribute(TCA_PIE_DQ_RATE_ESTIMATOR, 0)});
// The presence of the estimator attribute selects the layout, not its value: the list above
// carries it as 0 and still stands for the longer record. This list is not empty, which matters
// too, because empty options are read as the longer layout.
const Bytes kPieOptionsWithoutEstimator =
    Concat({U32Attribute(TCA_PIE_TARGET, 15000), U32Attribute(TCA_PIE_LIMIT, 1000),
            U32Attribute(TCA_PIE_ECN, 0), U32Attribute(TCA_PIE_BYTEMODE, 0)});

// The order is that of the table's fields, here alphabetical by metric name, and KindTest compares
// it element by element. A field added to the table or moved in it has to be changed here at the
// same position.
Samples PieSamples(const tc_pie_xstats& pie) {
  return {{"qdisc_pie_avg_dq_rate", pie.avg_dq_rate},
          {"qdisc_pie_delay", pie.delay},
          {"qdisc_pie_dropped", pie.dropped},
          {"qdisc_pie_ecn_mark", pie.ecn_mark},
          {"qdisc_pie_maxq", pie.maxq},
          {"qdisc_pie_overlimit", pie.overlimit},
          {"qdisc_pie_packets_in", pie.packets_in},
          {"qdisc_pie_prob", pie.prob}};
}

// --- FQ's growing record ----------------------------------------------------

// fastpath_packets follows horizon_caps; older system headers end before it.
constexpr std::size_t kFqFastpathOffset = offsetof(tc_fq_qd_stats, horizon_caps) + 8;
// The record up to horizon_caps takes 104 bytes and fastpath_packets 8 more, which leaves 40 bytes
// of filler behind them when the system header ends at horizon_caps.
constexpr std::size_t kFqFullSize = 152;

// An FQ payload of `size` bytes: the record, fastpath_packets, and filler
// where the per-band counters (never exported) and anything newer lie.
Bytes FqPayload(const tc_fq_qd_stats& fq, uint64_t fastpath, std::size_t size) {
  // The buffer is built at least kFqFullSize long, whatever size was asked for, so that both
  // copies below stay inside it; the cut to the requested size comes last. Filler of 0xEE instead
  // of zeros makes a read past the known fields show up as a large number.
  Bytes bytes(std::max(size, kFqFullSize), 0xEE);
  std::memcpy(bytes.data(), &fq, sizeof(fq));
  // This copy has to follow that of the struct. Where the system header already declares
  // fastpath_packets, the struct copy has just written its own pattern at this offset, and the
  // value the case expects must replace it.
  std::memcpy(bytes.data() + kFqFastpathOffset, &fastpath, sizeof(fastpath));
  bytes.resize(size);
  return bytes;
}

// The fast path count is a separate argument because tc_fq_qd_stats has no such member on older
// system headers. It also lets a case expect 0 where the payload ends before that field.
Samples FqSamples(const tc_fq_qd_stats& fq, uint64_t fastpath) {
  return {{"qdisc_fq_gc_flows", fq.gc_flows},
          {"qdisc_fq_high_prio_packets", fq.highprio_packets},
          {"qdisc_fq_tcp_retrans", fq.tcp_retrans},
          {"qdisc_fq_throttled", fq.throttled},
          {"qdisc_fq_throttled_flows", fq.throttled_flows},
          {"qdisc_fq_flows_p_limit", fq.flows_plimit},
          {"qdisc_fq_packets_too_long", fq.pkts_too_long},
          {"qdisc_fq_allocation_errors", fq.allocation_errors},
          {"qdisc_fq_time_next_delayed_flow", fq.time_next_delayed_flow},
          {"qdisc_fq_flows", fq.flows},
          {"qdisc_fq_inactive_flows", fq.inactive_flows},
          {"qdisc_fq_unthrottled_latency_ns", fq.unthrottle_latency_ns},
          {"qdisc_fq_ce_mark", fq.ce_mark},
          {"qdisc_fq_horizon_drops", fq.horizon_drops},
          {"qdisc_fq_horizon_caps", fq.horizon_caps},
          {"qdisc_fq_fast_path_packets", fastpath}};
}

// --- HTB's options -------------------------------------------------------------

Bytes Attribute(uint16_t type, const Bytes& payload) {
  // The length excludes the padding added below. A payload of 6 bytes gives length 10 in a buffer
  // of 12, so a reader has to trust the header and not the space up to the next attribute.
  const nlattr header{static_cast<uint16_t>(NLA_HDRLEN + payload.size()), type};
  Bytes attribute = Concat({BytesOf(header), payload});
  attribute.resize(NLA_ALIGN(attribute.size()), 0);
  return attribute;
}

// tc_htb_opt with the given rates (bytes per second) and buckets (psched ticks).
tc_htb_opt HtbOpt(uint32_t rate, uint32_t ceil, uint32_t buffer, uint32_t cbuffer) {
  // Fields not set here stay zero. The quantum and prio values have no sample in HtbClassSamples,
  // so a table that began to emit them would fail the exact comparison in KindTest.
  tc_htb_opt opt{};
  opt.rate.rate = rate;
  opt.ceil.rate = ceil;
  opt.buffer = buffer;
  opt.cbuffer = cbuffer;
  opt.quantum = 12500;
  opt.prio = 1;
  return opt;
}

// A class's options as the kernel sends them: TCA_HTB_PARMS, then the 64-bit
// rates where given.
Bytes HtbClassOptions(const tc_htb_opt& opt, std::optional<uint64_t> rate64 = std::nullopt,
                      std::optional<uint64_t> ceil64 = std::nullopt) {
  // An absent optional leaves the attribute out altogether, which is not the same as sending a
  // zero rate: without it the reader must fall back on the 32-bit rate inside TCA_HTB_PARMS.
  Bytes options = Attribute(TCA_HTB_PARMS, BytesOf(opt));
  if (rate64) options = Concat({options, Attribute(TCA_HTB_RATE64, BytesOf(*rate64))});
  if (ceil64) options = Concat({options, Attribute(TCA_HTB_CEIL64, BytesOf(*ceil64))});
  return options;
}

// A qdisc's options: TCA_HTB_INIT with `direct_pkts`, and the direct queue's length.
Bytes HtbQdiscOptions(uint32_t direct_pkts) {
  const tc_htb_glob glob{TC_HTB_PROTOVER, 10, 0x20, 0, direct_pkts};
  return Concat({Attribute(TCA_HTB_INIT, BytesOf(glob)),
                 Attribute(TCA_HTB_DIRECT_QLEN, BytesOf(uint32_t{1000}))});
}

// Options each options table reads, for the cases that need any readable ones.
Bytes ReadableOptions(const DisciplineTable& table) {
  // The choice goes by side alone and both lists are HTB's. An options table for another kind
  // would be handed these attributes too, so it would need a branch of its own.
  return table.objects == kClass ? HtbClassOptions(HtbOpt(125000, 250000, 80000, 80000))
                                 : HtbQdiscOptions(7);
}

// Burst and cburst are passed in already worked out, as whole bytes, so that each case states the
// result of the tick conversion as a literal and does not repeat the arithmetic under test.
Samples HtbClassSamples(double rate, double ceil, double burst, double cburst) {
  return {{"class_htb_rate_bytes_per_second", rate},
          {"class_htb_ceil_bytes_per_second", ceil},
          {"class_htb_burst_bytes", burst},
          {"class_htb_cburst_bytes", cburst}};
}

// --- every metric of every kind ----------------------------------------------

// One object and the samples it must yield, names in emission order. Dumps
// captured from a real kernel fit here as they are: kind, TCA_XSTATS payload,
// TCA_OPTIONS payload and the values `tc -s -d` reports.
struct KindCase {
  std::string label;
  std::string kind;
  Bytes xstats;
  Bytes options;
  // Compared as a whole, so a missing, additional or reordered sample fails the case just as a
  // wrong value does.
  Samples expected;
  ObjectKind objects = ObjectKind::kQdisc;
  RecordSource source = RecordSource::kXstats;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the bytes of
// the whole struct. It has to stay in the namespace of KindCase to be found by argument-dependent
// lookup.
std::ostream& operator<<(std::ostream& out, const KindCase& c) { return out << c.label; }

// Most expectations compare a patterned record's members with the samples, which catches wrong
// offsets and widths. Where a table's order differs from the struct's, extra cases with small
// literals fix the pairing of position and metric. All cases share one suite, so labels must be
// unique across kinds and sides.
std::vector<KindCase> KindCases() {
  std::vector<KindCase> cases;

  const auto htb = Patterned<tc_htb_xstats>();
  cases.push_back({"htb",
                   "htb",
                   BytesOf(htb),
                   {},
                   {{"qdisc_htb_borrows", htb.borrows},
                    {"qdisc_htb_ctokens", htb.ctokens},
                    {"qdisc_htb_giants", htb.giants},
                    {"qdisc_htb_lends", htb.lends}}});

  // The pattern would put 1, 2, 3, 4 into the type word, which names neither form of the record.
  // The word is overwritten so that the union behind it is read in its qdisc form.
  auto fq_codel = Patterned<tc_fq_codel_xstats>();
  fq_codel.type = TCA_FQ_CODEL_XSTATS_QDISC;
  const tc_fq_codel_qd_stats& qd = fq_codel.qdisc_stats;
  cases.push_back({"fq_codel",
                   "fq_codel",
                   BytesOf(fq_codel),
                   {},
                   {{"qdisc_fq_codel_ce_mark", qd.ce_mark},
                    {"qdisc_fq_codel_drop_overlimit", qd.drop_overlimit},
                    {"qdisc_fq_codel_drop_overmemory", qd.drop_overmemory},
                    {"qdisc_fq_codel_ecn_mark", qd.ecn_mark},
                    {"qdisc_fq_codel_maxpacket", qd.maxpacket},
                    {"qdisc_fq_codel_memory_usage", qd.memory_usage},
                    {"qdisc_fq_codel_new_flow_count", qd.new_flow_count},
                    {"qdisc_fq_codel_new_flows_len", qd.new_flows_len}}});

  const auto fq = Patterned<tc_fq_qd_stats>();
  // Its nonzero bytes run from 0x71 to 0x76 and so differ from the first 104 bytes of the pattern,
  // which end at 0x68. A neighbouring field read by mistake cannot match it. The number is below
  // 2^53, so a double holds it exactly.
  const uint64_t fastpath = 0x0000'7172'7374'7576;
  cases.push_back(
      {"fq_full_record", "fq", FqPayload(fq, fastpath, kFqFullSize), {}, FqSamples(fq, fastpath)});
  // 104 bytes is exactly where fastpath_packets would begin. A field that lies wholly past the end
  // of the payload reads as 0 and the rest of the record stays usable.
  cases.push_back(
      {"fq_record_without_fastpath", "fq", FqPayload(fq, fastpath, 104), {}, FqSamples(fq, 0)});
  // The 48 bytes beyond the full record are filler that the table must ignore; a kernel with a
  // longer record does not make the known fields unreadable.
  cases.push_back(
      {"fq_longer_payload", "fq", FqPayload(fq, fastpath, 200), {}, FqSamples(fq, fastpath)});
  // FQ has no minimum length: even an empty payload is a record, with every field 0. The other
  // kinds with fixed structs reject a payload that is one byte short, as AbsentCases shows.
  cases.push_back({"fq_empty_payload", "fq", {}, {}, FqSamples(tc_fq_qd_stats{}, 0)});

  // cake's statistics are a nest of attributes, its tins among them.
  using cake_nest::Value32;
  using cake_nest::Value64;
  // Three tins are present in the nest, yet exactly these eight samples are expected. The per-tin
  // values do not belong to this table; their fields are in CakeTins, which is checked apart from
  // AllTables.
  cases.push_back(
      {"cake",
       "cake",
       cake_nest::Statistics(3),
       {},
       {{"qdisc_cake_capacity_estimate_bytes_per_second",
         Value64(TCA_CAKE_STATS_CAPACITY_ESTIMATE64, 0)},
        {"qdisc_cake_memory_limit_bytes", Value32(TCA_CAKE_STATS_MEMORY_LIMIT, 0)},
        {"qdisc_cake_memory_used_bytes", Value32(TCA_CAKE_STATS_MEMORY_USED, 0)},
        {"qdisc_cake_average_network_header_offset_bytes", Value32(TCA_CAKE_STATS_AVG_NETOFF, 0)},
        {"qdisc_cake_min_network_size_bytes", Value32(TCA_CAKE_STATS_MIN_NETLEN, 0)},
        {"qdisc_cake_max_network_size_bytes", Value32(TCA_CAKE_STATS_MAX_NETLEN, 0)},
        {"qdisc_cake_min_adjusted_size_bytes", Value32(TCA_CAKE_STATS_MIN_ADJLEN, 0)},
        {"qdisc_cake_max_adjusted_size_bytes", Value32(TCA_CAKE_STATS_MAX_ADJLEN, 0)}}});

  const auto codel = Patterned<tc_codel_xstats>();
  cases.push_back({"codel",
                   "codel",
                   BytesOf(codel),
                   {},
                   {{"qdisc_codel_ce_mark", codel.ce_mark},
                    {"qdisc_codel_count", codel.count},
                    {"qdisc_codel_drop_next", codel.drop_next},
                    {"qdisc_codel_drop_overlimit", codel.drop_overlimit},
                    {"qdisc_codel_dropping", codel.dropping},
                    {"qdisc_codel_ecn_mark", codel.ecn_mark},
                    {"qdisc_codel_ldelay", codel.ldelay},
                    {"qdisc_codel_max_packet", codel.maxpacket}}});

  const auto pie = Patterned<tc_pie_xstats>();
  cases.push_back(
      {"pie_with_estimator", "pie", BytesOf(pie), kPieOptionsWithEstimator, PieSamples(pie)});
  // The same eight numbers are packed in the shorter layout and must come out unchanged. Were the
  // options ignored, packets_in would be read from the place of dropped, and each later field from
  // the one after it.
  cases.push_back({"pie_without_estimator", "pie", BytesOf(WithoutEstimator(pie)),
                   kPieOptionsWithoutEstimator, PieSamples(pie)});
  // Empty options count as not known, not as a list lacking the estimator, so the longer layout is
  // assumed.
  cases.push_back({"pie_options_not_kept", "pie", BytesOf(pie), {}, PieSamples(pie)});
  // The option list is walked by aligned attribute lengths, types without
  // their flag bits.
  const Bytes padded_attribute = {5, 0, 99, 0, 0xAB, 0, 0, 0};
  // The first attribute has length 5, a header and one byte, and fills 8 bytes once aligned. A
  // walk that stepped by 5 would land in the padding and not find the estimator at offset 8.
  cases.push_back({"pie_estimator_after_padded_attribute", "pie", BytesOf(pie),
                   Concat({padded_attribute, U32Attribute(TCA_PIE_DQ_RATE_ESTIMATOR, 1)}),
                   PieSamples(pie)});
  // The byte-order flag shares the 16-bit type field with the type number. Comparing the raw field
  // with TCA_PIE_DQ_RATE_ESTIMATOR would miss the attribute and choose the shorter layout, so the
  // flag bits must be masked off first.
  cases.push_back({"pie_estimator_with_flag_bits", "pie", BytesOf(pie),
                   U32Attribute(TCA_PIE_DQ_RATE_ESTIMATOR | NLA_F_NET_BYTEORDER, 1),
                   PieSamples(pie)});

  const auto red = Patterned<tc_red_xstats>();
  cases.push_back({"red",
                   "red",
                   BytesOf(red),
                   {},
                   {{"qdisc_red_early", red.early},
                    {"qdisc_red_marked", red.marked},
                    {"qdisc_red_other", red.other},
                    {"qdisc_red_pdrop", red.pdrop}}});
  // The literals follow the struct's order: early, pdrop, other, marked. The table goes by name
  // instead, so marked comes second with the value 4. This holds even if a member name were
  // mistaken in the same way in the table and in the patterned case.
  cases.push_back({"red_in_name_order",
                   "red",
                   BytesOf(tc_red_xstats{1, 2, 3, 4}),
                   {},
                   {{"qdisc_red_early", 1},
                    {"qdisc_red_marked", 4},
                    {"qdisc_red_other", 3},
                    {"qdisc_red_pdrop", 2}}});

  const auto choke = Patterned<tc_choke_xstats>();
  cases.push_back({"choke",
                   "choke",
                   BytesOf(choke),
                   {},
                   {{"qdisc_choke_early", choke.early},
                    {"qdisc_choke_marked", choke.marked},
                    {"qdisc_choke_matched", choke.matched},
                    {"qdisc_choke_other", choke.other},
                    {"qdisc_choke_pdrop", choke.pdrop}}});

  const auto sfb = Patterned<tc_sfb_xstats>();
  cases.push_back({"sfb",
                   "sfb",
                   BytesOf(sfb),
                   {},
                   {{"qdisc_sfb_avg_probe", sfb.avgprob},
                    {"qdisc_sfb_bucketdrop", sfb.bucketdrop},
                    {"qdisc_sfb_childdrop", sfb.childdrop},
                    {"qdisc_sfb_earlydrop", sfb.earlydrop},
                    {"qdisc_sfb_marked", sfb.marked},
                    {"qdisc_sfb_maxprob", sfb.maxprob},
                    {"qdisc_sfb_maxqlen", sfb.maxqlen},
                    {"qdisc_sfb_penaltydrop", sfb.penaltydrop},
                    {"qdisc_sfb_queuedrop", sfb.queuedrop}}});
  // Here metric and struct order differ almost everywhere: the first metric, avg_probe, takes the
  // ninth member and earlydrop, the fourth metric, takes the first.
  cases.push_back({"sfb_in_name_order",
                   "sfb",
                   BytesOf(tc_sfb_xstats{1, 2, 3, 4, 5, 6, 7, 8, 9}),
                   {},
                   {{"qdisc_sfb_avg_probe", 9},
                    {"qdisc_sfb_bucketdrop", 3},
                    {"qdisc_sfb_childdrop", 5},
                    {"qdisc_sfb_earlydrop", 1},
                    {"qdisc_sfb_marked", 6},
                    {"qdisc_sfb_maxprob", 8},
                    {"qdisc_sfb_maxqlen", 7},
                    {"qdisc_sfb_penaltydrop", 2},
                    {"qdisc_sfb_queuedrop", 4}}});

  cases.push_back({"sfq", "sfq", BytesOf(tc_sfq_xstats{1500}), {}, {{"qdisc_sfq_allot", 1500}}});

  const auto hfsc = Patterned<tc_hfsc_stats>();
  cases.push_back({"hfsc",
                   "hfsc",
                   BytesOf(hfsc),
                   {},
                   {{"qdisc_hfsc_level", hfsc.level},
                    {"qdisc_hfsc_period", hfsc.period},
                    {"qdisc_hfsc_rtwork", hfsc.rtwork},
                    {"qdisc_hfsc_work", hfsc.work}}});
  cases.push_back({"hfsc_in_name_order",
                   "hfsc",
                   BytesOf(tc_hfsc_stats{10, 20, 30, 40}),
                   {},
                   {{"qdisc_hfsc_level", 40},
                    {"qdisc_hfsc_period", 30},
                    {"qdisc_hfsc_rtwork", 20},
                    {"qdisc_hfsc_work", 10}}});

  const auto cbq = Patterned<tc_cbq_xstats>();
  cases.push_back({"cbq",
                   "cbq",
                   BytesOf(cbq),
                   {},
                   {{"qdisc_cbq_bavg_idle", cbq.avgidle},
                    {"qdisc_cbq_borrows", cbq.borrows},
                    {"qdisc_cbq_overactions", cbq.overactions},
                    {"qdisc_cbq_undertime", cbq.undertime}}});

  // Class records: counters and gauges as the kernel keeps them, buckets and
  // delays in seconds.
  cases.push_back({"class_htb",
                   "htb",
                   BytesOf(htb),
                   {},
                   {{"class_htb_lends_total", htb.lends},
                    {"class_htb_borrows_total", htb.borrows},
                    {"class_htb_giants_total", htb.giants},
                    {"class_htb_tokens_seconds", htb.tokens * 64e-9},
                    {"class_htb_ctokens_seconds", htb.ctokens * 64e-9}},
                   kClass});
  cases.push_back({"class_hfsc",
                   "hfsc",
                   BytesOf(hfsc),
                   {},
                   {{"class_hfsc_work_bytes_total", hfsc.work},
                    {"class_hfsc_rtwork_bytes_total", hfsc.rtwork},
                    {"class_hfsc_periods_total", hfsc.period},
                    {"class_hfsc_level", hfsc.level}},
                   kClass});
  // The allotment is a signed number and may fall below zero. Read as unsigned, -300 would come
  // out as 4294966996.
  cases.push_back({"class_sfq",
                   "sfq",
                   BytesOf(tc_sfq_xstats{-300}),
                   {},
                   {{"class_sfq_allot_bytes", -300}},
                   kClass});
  // Patterned again and not copied from the qdisc case, because the class form is another member
  // of the same union. Its type word must say so, or the class table finds no record.
  auto fq_codel_class = Patterned<tc_fq_codel_xstats>();
  fq_codel_class.type = TCA_FQ_CODEL_XSTATS_CLASS;
  const tc_fq_codel_cl_stats& cl = fq_codel_class.class_stats;
  cases.push_back({"class_fq_codel",
                   "fq_codel",
                   BytesOf(fq_codel_class),
                   {},
                   {{"class_fq_codel_deficit_bytes", cl.deficit},
                    {"class_fq_codel_ldelay_seconds", cl.ldelay * 1e-6},
                    {"class_fq_codel_count", cl.count},
                    {"class_fq_codel_lastcount", cl.lastcount},
                    {"class_fq_codel_dropping", cl.dropping},
                    {"class_fq_codel_drop_next_seconds", cl.drop_next * 1e-6}},
                   kClass});
  // The kernel fills only the type word and the class form.
  Bytes bare_class_form = BytesOf(fq_codel_class);
  // Four bytes of type word and 24 of class form make 28, while the whole struct is 40 long
  // because the qdisc form in its union is larger. A class reader that demanded
  // sizeof(tc_fq_codel_xstats) would drop such payloads.
  bare_class_form.resize(4 + sizeof(tc_fq_codel_cl_stats));
  cases.push_back({"class_fq_codel_bare_class_form",
                   "fq_codel",
                   bare_class_form,
                   {},
                   {{"class_fq_codel_deficit_bytes", cl.deficit},
                    {"class_fq_codel_ldelay_seconds", cl.ldelay * 1e-6},
                    {"class_fq_codel_count", cl.count},
                    {"class_fq_codel_lastcount", cl.lastcount},
                    {"class_fq_codel_dropping", cl.dropping},
                    {"class_fq_codel_drop_next_seconds", cl.drop_next * 1e-6}},
                   kClass});
  cases.push_back({"class_drr",
                   "drr",
                   BytesOf(tc_drr_stats{1514}),
                   {},
                   {{"class_drr_deficit_bytes", 1514}},
                   kClass});
  const auto qfq = Patterned<tc_qfq_stats>();
  cases.push_back({"class_qfq",
                   "qfq",
                   BytesOf(qfq),
                   {},
                   {{"class_qfq_weight", qfq.weight}, {"class_qfq_lmax_bytes", qfq.lmax}},
                   kClass});

  const auto fq_pie = Patterned<tc_fq_pie_xstats>();
  cases.push_back({"fq_pie",
                   "fq_pie",
                   BytesOf(fq_pie),
                   {},
                   {{"qdisc_fq_pie_packets_in_total", fq_pie.packets_in},
                    {"qdisc_fq_pie_dropped_total", fq_pie.dropped},
                    {"qdisc_fq_pie_overlimit_total", fq_pie.overlimit},
                    {"qdisc_fq_pie_overmemory_total", fq_pie.overmemory},
                    {"qdisc_fq_pie_ecn_mark_total", fq_pie.ecn_mark},
                    {"qdisc_fq_pie_new_flow_count_total", fq_pie.new_flow_count},
                    {"qdisc_fq_pie_new_flows_len", fq_pie.new_flows_len},
                    {"qdisc_fq_pie_old_flows_len", fq_pie.old_flows_len},
                    {"qdisc_fq_pie_memory_usage_bytes", fq_pie.memory_usage}}});
  const auto hhf = Patterned<tc_hhf_xstats>();
  cases.push_back({"hhf",
                   "hhf",
                   BytesOf(hhf),
                   {},
                   {{"qdisc_hhf_drop_overlimit_total", hhf.drop_overlimit},
                    {"qdisc_hhf_hh_overlimit_total", hhf.hh_overlimit},
                    {"qdisc_hhf_hh_tot_count_total", hhf.hh_tot_count},
                    {"qdisc_hhf_hh_cur_count", hhf.hh_cur_count}}});

  // HTB's options. The buckets come in psched ticks (64 ns) and become bytes
  // at their rate as tc prints them: whole microseconds first, then whole
  // bytes. 66666 ticks are 4266.624 us; at 375000 B/s 4266 us hold 1599.75 B.
  cases.push_back({"qdisc_htb_options",
                   "htb",
                   {},
                   HtbQdiscOptions(492),
                   {{"qdisc_htb_direct_packets_total", 492}},
                   ObjectKind::kQdisc,
                   kOptions});
  // The counter uses the full unsigned 32-bit range; taken as signed, this value would be exported
  // as -1.
  cases.push_back({"qdisc_htb_options_largest_direct_packets",
                   "htb",
                   {},
                   HtbQdiscOptions(std::numeric_limits<uint32_t>::max()),
                   {{"qdisc_htb_direct_packets_total", 4294967295.0}},
                   ObjectKind::kQdisc,
                   kOptions});
  // The rate and the ceiling differ while the buckets hold the same ticks, so a bucket converted
  // at the wrong rate shows. At 125000 B/s, 4266 us hold 533.25 bytes, cut to 533.
  cases.push_back({"class_htb_options",
                   "htb",
                   {},
                   HtbClassOptions(HtbOpt(125000, 375000, 66666, 66666)),
                   HtbClassSamples(125000, 375000, 533, 1599),
                   kClass,
                   kOptions});
  // Neither step rounds here: 100000 ticks are 6400 us, or 1600 bytes at 250000 B/s, and 25000
  // ticks are 1600 us, or 400 bytes.
  cases.push_back({"class_htb_options_exact_buckets",
                   "htb",
                   {},
                   HtbClassOptions(HtbOpt(250000, 250000, 100000, 25000)),
                   HtbClassSamples(250000, 250000, 1600, 400),
                   kClass,
                   kOptions});
  // The microseconds are whole before the bytes are: at 1 GB/s one tick (64
  // ns) is no byte, twenty (1.28 us) are 1000.
  cases.push_back({"class_htb_options_whole_microseconds",
                   "htb",
                   {},
                   HtbClassOptions(HtbOpt(1'000'000'000, 1'000'000'000, 1, 20)),
                   HtbClassSamples(1e9, 1e9, 0, 1000),
                   kClass,
                   kOptions});
  // Above 4 GB/s the kernel caps the 32-bit rates and sends the 64-bit ones.
  constexpr uint32_t kCapped = std::numeric_limits<uint32_t>::max();
  // The 64-bit rates must replace the capped ones both as samples and in the bucket arithmetic.
  // 15625 ticks are 1000 us, which at 5 GB/s is 5,000,000 bytes; 156250 ticks are 10000 us, which
  // at 6.25 GB/s is 62,500,000.
  cases.push_back(
      {"class_htb_options_64_bit_rates",
       "htb",
       {},
       HtbClassOptions(HtbOpt(kCapped, kCapped, 15625, 156250), 5'000'000'000, 6'250'000'000),
       HtbClassSamples(5e9, 6.25e9, 5e6, 6.25e7),
       kClass,
       kOptions});
  // Each 64-bit rate stands in for its own 32-bit one only. The rate stays at 125000, giving 125
  // bytes for 1000 us, while the ceiling becomes 2^32 and gives 4294967.296, cut to 4294967.
  cases.push_back(
      {"class_htb_options_64_bit_ceil_only",
       "htb",
       {},
       HtbClassOptions(HtbOpt(125000, kCapped, 15625, 15625), std::nullopt, 0x1'0000'0000),
       HtbClassSamples(125000, 4294967296.0, 125, 4294967),
       kClass,
       kOptions});
  // 4294967295 ticks come to 274877906 whole microseconds. Multiplied by 2^40 that is about
  // 3.02e20, beyond the 1.8e19 an unsigned 64-bit integer can hold, so the conversion must not
  // form this product in 64 bits. The result, 302231453865718, still fits a double exactly.
  cases.push_back({"class_htb_options_largest_buckets",
                   "htb",
                   {},
                   HtbClassOptions(HtbOpt(kCapped, kCapped, kCapped, kCapped), uint64_t{1} << 40,
                                   uint64_t{1} << 40),
                   HtbClassSamples(0x1p40, 0x1p40, 302231453865718, 302231453865718),
                   kClass,
                   kOptions});
  // An empty attribute and one of an unknown type come first. The second is 10 bytes long and
  // padded to 12, so the walk must skip it by its aligned length to reach TCA_HTB_PARMS.
  cases.push_back({"class_htb_options_after_other_attributes",
                   "htb",
                   {},
                   Concat({Attribute(TCA_HTB_PAD, {}), Attribute(99, Bytes(6, 0xFF)),
                           HtbClassOptions(HtbOpt(125000, 375000, 66666, 66666))}),
                   HtbClassSamples(125000, 375000, 533, 1599),
                   kClass,
                   kOptions});
  return cases;
}

class KindTest : public testing::TestWithParam<KindCase> {};

// Values are compared with exact equality of doubles, including those scaled to seconds.
// FieldValue therefore has to give the same rounding as one multiplication of the raw number by
// 64e-9 or 1e-6.
TEST_P(KindTest, YieldsEveryMetricInOrder) {
  const KindCase& c = GetParam();
  const std::optional<Samples> samples =
      Emit(TableFor(c.kind, c.objects, c.source), Object(c.kind, c.xstats, c.options));
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, c.expected);
}

// The label becomes part of the test's name, for which GoogleTest accepts only letters, digits and
// underscores and demands uniqueness within the suite. The same holds for the labels of the other
// two suites.
INSTANTIATE_TEST_SUITE_P(Disciplines, KindTest, testing::ValuesIn(KindCases()),
                         [](const auto& info) { return info.param.label; });

// --- widths and signs --------------------------------------------------------

struct EdgeCase {
  std::string label;
  std::string kind;
  Bytes xstats;
  // Only the sample of this name is checked, so a case sets one member and need not list what the
  // rest of the table yields.
  std::string metric;
  double expected;
  ObjectKind objects = ObjectKind::kQdisc;
};

std::ostream& operator<<(std::ostream& out, const EdgeCase& c) { return out << c.label; }

// T is named by the caller and the lambda's type is deduced. The record starts zeroed, so only the
// member under test is nonzero and the payload has its full struct length.
template <typename T, typename Set>
Bytes With(Set set) {
  T record{};
  set(record);
  return BytesOf(record);
}

// The class form of fq_codel's record, with `set` applied to it.
template <typename Set>
Bytes FqCodelClass(Set set) {
  tc_fq_codel_xstats record{};
  record.type = TCA_FQ_CODEL_XSTATS_CLASS;
  set(record.class_stats);
  return BytesOf(record);
}

std::vector<EdgeCase> EdgeCases() {
  // Catches an unsigned field read as signed, which would give -1 where 4294967295 is expected.
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  // Catches the opposite mistake: a signed field read as unsigned would give +2147483648.
  constexpr int32_t kS32Min = std::numeric_limits<int32_t>::min();
  // A double has 53 significant bits, so 2^64 - 1 has no exact form and rounds up to 2^64, the
  // value the pie case expects.
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  // From here on not every integer fits a double. 2^53 + 1 lies halfway between two neighbours and
  // rounds to the even one, 2^53, so the hfsc cases expect the loss of that last unit.
  constexpr uint64_t k2Pow53 = uint64_t{1} << 53;
  // With the top bit alone set, a signed 64-bit read would turn the value into
  // -9223372036854775808.
  constexpr uint64_t k2Pow63 = uint64_t{1} << 63;
  // Built by hand because With sets no type word by itself, and the table reads the union only in
  // the form that word names.
  tc_fq_codel_xstats fq_codel{};
  fq_codel.type = TCA_FQ_CODEL_XSTATS_QDISC;
  fq_codel.qdisc_stats.memory_usage = kU32Max;
  return {
      {"htb_negative_ctokens", "htb", With<tc_htb_xstats>([](auto& r) { r.ctokens = -1500; }),
       "qdisc_htb_ctokens", -1500.0},
      {"htb_largest_borrows", "htb", With<tc_htb_xstats>([&](auto& r) { r.borrows = kU32Max; }),
       "qdisc_htb_borrows", 4294967295.0},
      {"codel_smallest_drop_next", "codel",
       With<tc_codel_xstats>([&](auto& r) { r.drop_next = kS32Min; }), "qdisc_codel_drop_next",
       -2147483648.0},
      {"codel_largest_ce_mark", "codel",
       With<tc_codel_xstats>([&](auto& r) { r.ce_mark = kU32Max; }), "qdisc_codel_ce_mark",
       4294967295.0},
      {"fq_codel_largest_memory_usage", "fq_codel", BytesOf(fq_codel),
       "qdisc_fq_codel_memory_usage", 4294967295.0},
      {"pie_largest_prob_rounds_up", "pie", With<tc_pie_xstats>([&](auto& r) { r.prob = kU64Max; }),
       "qdisc_pie_prob", 0x1p64},
      {"fq_negative_time_next_delayed_flow", "fq",
       With<tc_fq_qd_stats>([](auto& r) { r.time_next_delayed_flow = -1234567890123; }),
       "qdisc_fq_time_next_delayed_flow", -1234567890123.0},
      {"fq_top_bit_gc_flows", "fq", With<tc_fq_qd_stats>([&](auto& r) { r.gc_flows = k2Pow63; }),
       "qdisc_fq_gc_flows", 9223372036854775808.0},
      {"fq_largest_throttled_flows", "fq",
       With<tc_fq_qd_stats>([&](auto& r) { r.throttled_flows = kU32Max; }),
       "qdisc_fq_throttled_flows", 4294967295.0},
      {"hfsc_work_beyond_exact_doubles", "hfsc",
       With<tc_hfsc_stats>([&](auto& r) { r.work = k2Pow53 + 1; }), "qdisc_hfsc_work", 0x1p53},
      {"hfsc_largest_level", "hfsc", With<tc_hfsc_stats>([&](auto& r) { r.level = kU32Max; }),
       "qdisc_hfsc_level", 4294967295.0},
      {"sfq_negative_allot", "sfq", BytesOf(tc_sfq_xstats{-1}), "qdisc_sfq_allot", -1.0},
      {"sfq_largest_allot", "sfq", BytesOf(tc_sfq_xstats{std::numeric_limits<int32_t>::max()}),
       "qdisc_sfq_allot", 2147483647.0},
      {"cbq_negative_avgidle", "cbq", With<tc_cbq_xstats>([](auto& r) { r.avgidle = -5; }),
       "qdisc_cbq_bavg_idle", -5.0},
      {"cbq_smallest_undertime", "cbq",
       With<tc_cbq_xstats>([&](auto& r) { r.undertime = kS32Min; }), "qdisc_cbq_undertime",
       -2147483648.0},
      {"cbq_largest_overactions", "cbq",
       With<tc_cbq_xstats>([&](auto& r) { r.overactions = kU32Max; }), "qdisc_cbq_overactions",
       4294967295.0},
      // An overdrawn bucket: -1500 ticks of 64 ns.
      {"class_htb_negative_tokens", "htb", With<tc_htb_xstats>([](auto& r) { r.tokens = -1500; }),
       "class_htb_tokens_seconds", -96e-6, kClass},
      {"class_htb_smallest_ctokens", "htb",
       With<tc_htb_xstats>([&](auto& r) { r.ctokens = kS32Min; }), "class_htb_ctokens_seconds",
       -2147483648.0 * 64e-9, kClass},
      {"class_htb_largest_lends", "htb", With<tc_htb_xstats>([&](auto& r) { r.lends = kU32Max; }),
       "class_htb_lends_total", 4294967295.0, kClass},
      {"class_hfsc_work_beyond_exact_doubles", "hfsc",
       With<tc_hfsc_stats>([&](auto& r) { r.work = k2Pow53 + 1; }), "class_hfsc_work_bytes_total",
       0x1p53, kClass},
      {"class_fq_codel_past_drop_next", "fq_codel",
       FqCodelClass([](auto& r) { r.drop_next = -2500; }), "class_fq_codel_drop_next_seconds",
       -2500e-6, kClass},
      {"class_fq_codel_negative_deficit", "fq_codel",
       FqCodelClass([](auto& r) { r.deficit = -286; }), "class_fq_codel_deficit_bytes", -286.0,
       kClass},
      {"class_drr_largest_deficit", "drr", BytesOf(tc_drr_stats{kU32Max}),
       "class_drr_deficit_bytes", 4294967295.0, kClass},
  };
}

class EdgeTest : public testing::TestWithParam<EdgeCase> {};

// EdgeCase has no source member, so TableFor falls back to extended statistics, and Object leaves
// the options empty. Pie is thus read in its longer layout here.
TEST_P(EdgeTest, KeepsWidthAndSign) {
  const EdgeCase& c = GetParam();
  const std::optional<Samples> samples =
      Emit(TableFor(c.kind, c.objects), Object(c.kind, c.xstats));
  ASSERT_TRUE(samples.has_value());
  const auto sample = std::find_if(samples->begin(), samples->end(),
                                   [&](const auto& s) { return s.first == c.metric; });
  // Has to be an assertion that ends the test, since the next line dereferences the iterator. It
  // also reports a misspelt metric name in a case.
  ASSERT_NE(sample, samples->end()) << c.metric;
  // Allows a few units in the last place, unlike KindTest, because the expectations in seconds are
  // written as rounded literals: -1500 * 64e-9 need not have the very same bits as -96e-6.
  EXPECT_DOUBLE_EQ(sample->second, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Disciplines, EdgeTest, testing::ValuesIn(EdgeCases()),
                         [](const auto& info) { return info.param.label; });

// --- objects that hold no record ---------------------------------------------

struct AbsentCase {
  std::string label;
  std::string table_kind;
  std::string object_kind;
  // An optional here, unlike in KindCase, because a wholly absent payload is one of the conditions
  // under test, besides payloads that are there but too short.
  std::optional<Bytes> xstats;
  Bytes options;
  ObjectKind objects = ObjectKind::kQdisc;
  RecordSource source = RecordSource::kXstats;
};

std::ostream& operator<<(std::ostream& out, const AbsentCase& c) { return out << c.label; }

// Meant for cutting only: a size above the current one would append zeros and could turn a record
// meant to be too short into a readable one.
Bytes Truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes FqCodelWithType(uint32_t type, std::size_t size) {
  auto record = Patterned<tc_fq_codel_xstats>();
  record.type = type;
  return Truncated(BytesOf(record), size);
}

// A payload long enough for every kind, with a zero first word (the qdisc form
// for FQ-CoDel): every qdisc table reads it (the walk hands an object only to
// the tables of its kind).
const Bytes kLongPayload(XstatsRecord::kCapacity, 0);

// The same with the first word naming FQ-CoDel's class form, for class tables.
Bytes LongPayload(ObjectKind objects) {
  Bytes payload = kLongPayload;
  // Index 0 holds the low byte of the type word on a little-endian host. The three bytes after it
  // stay zero, so the whole word equals TCA_FQ_CODEL_XSTATS_CLASS.
  if (objects == ObjectKind::kClass) payload[0] = TCA_FQ_CODEL_XSTATS_CLASS;
  return payload;
}

// cake's qdisc attributes but one.
Bytes CakeWithout(uint16_t left_out) {
  Bytes kept;
  const Bytes all = cake_nest::QdiscAttributes();
  // The callback receives the type and payload but no header, so every attribute that is kept has
  // to be built anew, with its length and padding, and cannot be copied out of the original bytes.
  tc::ForEachAttribute({all.data(), all.size()}, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type != left_out) {
      const Bytes attribute = cake_nest::Attribute(type, Bytes(p.begin(), p.end()));
      kept.insert(kept.end(), attribute.begin(), attribute.end());
    }
    return true;
  });
  return kept;
}

std::vector<AbsentCase> AbsentCases() {
  // For the fixed structs the length is one byte below what the fields need, for example 19 of
  // htb's 20 and 35 of the 36 in pie's shorter layout, so the limits are checked exactly. The
  // FQ-CoDel cases also pair a payload of sufficient length with a type word for the other side or
  // for neither. For cake, one missing, narrowed or cut attribute is enough to lose the record.
  std::vector<AbsentCase> cases = {
      {"htb_short", "htb", "htb", Truncated(BytesOf(tc_htb_xstats{}), 19), {}},
      {"codel_short", "codel", "codel", Truncated(BytesOf(tc_codel_xstats{}), 35), {}},
      {"red_short", "red", "red", Truncated(BytesOf(tc_red_xstats{}), 15), {}},
      {"choke_short", "choke", "choke", Truncated(BytesOf(tc_choke_xstats{}), 19), {}},
      {"sfb_short", "sfb", "sfb", Truncated(BytesOf(tc_sfb_xstats{}), 35), {}},
      {"sfq_short", "sfq", "sfq", Bytes(3, 0), {}},
      {"hfsc_short", "hfsc", "hfsc", Truncated(BytesOf(tc_hfsc_stats{}), 23), {}},
      {"cbq_short", "cbq", "cbq", Truncated(BytesOf(tc_cbq_xstats{}), 15), {}},
      {"pie_short_with_estimator", "pie", "pie", Bytes(39, 0), kPieOptionsWithEstimator},
      {"pie_short_without_estimator", "pie", "pie", Bytes(35, 0), kPieOptionsWithoutEstimator},
      // Options that cannot be walked tell no layout.
      {"pie_options_with_overrunning_attribute", "pie", "pie", BytesOf(tc_pie_xstats{}),
       Concat({Bytes{200, 0, TCA_PIE_LIMIT, 0, 0, 0, 0, 0},
               U32Attribute(TCA_PIE_DQ_RATE_ESTIMATOR, 1)})},
      {"pie_options_with_trailing_bytes", "pie", "pie", BytesOf(tc_pie_xstats{}),
       Concat({kPieOptionsWithEstimator, Bytes{1, 0}})},
      {"fq_codel_short_qdisc_form",
       "fq_codel",
       "fq_codel",
       FqCodelWithType(TCA_FQ_CODEL_XSTATS_QDISC, 39),
       {}},
      {"fq_codel_no_type_word", "fq_codel", "fq_codel", Bytes(3, 0), {}},
      {"fq_codel_class_form",
       "fq_codel",
       "fq_codel",
       FqCodelWithType(TCA_FQ_CODEL_XSTATS_CLASS, sizeof(tc_fq_codel_xstats)),
       {}},
      {"fq_codel_bare_class_form",
       "fq_codel",
       "fq_codel",
       FqCodelWithType(TCA_FQ_CODEL_XSTATS_CLASS, 4 + sizeof(tc_fq_codel_cl_stats)),
       {}},
      {"fq_codel_unknown_type",
       "fq_codel",
       "fq_codel",
       FqCodelWithType(2, sizeof(tc_fq_codel_xstats)),
       {}},
      {"class_htb_short", "htb", "htb", Truncated(BytesOf(tc_htb_xstats{}), 19), {}, kClass},
      {"class_hfsc_short", "hfsc", "hfsc", Truncated(BytesOf(tc_hfsc_stats{}), 23), {}, kClass},
      {"class_sfq_short", "sfq", "sfq", Bytes(3, 0), {}, kClass},
      {"class_drr_short", "drr", "drr", Bytes(3, 0), {}, kClass},
      {"class_qfq_short", "qfq", "qfq", Bytes(7, 0), {}, kClass},
      {"class_fq_codel_short_class_form",
       "fq_codel",
       "fq_codel",
       FqCodelWithType(TCA_FQ_CODEL_XSTATS_CLASS, 4 + sizeof(tc_fq_codel_cl_stats) - 1),
       {},
       kClass},
      {"class_fq_codel_qdisc_form",
       "fq_codel",
       "fq_codel",
       FqCodelWithType(TCA_FQ_CODEL_XSTATS_QDISC, sizeof(tc_fq_codel_xstats)),
       {},
       kClass},
      {"class_fq_codel_no_type_word", "fq_codel", "fq_codel", Bytes(3, 1), {}, kClass},
      {"cake_without_memory_used", "cake", "cake", CakeWithout(TCA_CAKE_STATS_MEMORY_USED), {}},
      {"cake_16_bit_memory_used",
       "cake",
       "cake",
       cake_nest::Concat({CakeWithout(TCA_CAKE_STATS_MEMORY_USED),
                          cake_nest::Number<uint16_t>(TCA_CAKE_STATS_MEMORY_USED, 1)}),
       {}},
      {"cake_cut_inside_an_attribute",
       "cake",
       "cake",
       Truncated(cake_nest::QdiscAttributes(), cake_nest::QdiscAttributes().size() - 2),
       {}},
      {"fq_pie_short", "fq_pie", "fq_pie", Truncated(BytesOf(tc_fq_pie_xstats{}), 35), {}},
      {"hhf_short", "hhf", "hhf", Truncated(BytesOf(tc_hhf_xstats{}), 15), {}},
  };
  // Options: a struct shorter than its own, a 64-bit rate shorter than 64
  // bits, a missing struct, an attribute that runs past the nest's end.
  const tc_htb_opt opt = HtbOpt(125000, 375000, 66666, 66666);
  // The header claims 200 bytes while only 8 are there, so the walk has to stop before using it.
  const Bytes overrunning = {200, 0, TCA_HTB_DIRECT_QLEN, 0, 0, 0, 0, 0};
  // Padding makes the short structs a trap: a 7-byte rate has length 11 but fills 12 bytes,
  // leaving 8 after the header. Only the length in the header shows that it is short. In the last
  // two entries a complete TCA_HTB_PARMS comes first and the record is refused all the same, so an
  // options list counts only if the entire walk succeeds.
  const std::vector<std::pair<std::string, Bytes>> class_options = {
      {"short_parms", Attribute(TCA_HTB_PARMS, Truncated(BytesOf(opt), sizeof(opt) - 1))},
      {"short_rate64", Concat({HtbClassOptions(opt), Attribute(TCA_HTB_RATE64, Bytes(4, 1))})},
      {"short_ceil64", Concat({HtbClassOptions(opt), Attribute(TCA_HTB_CEIL64, Bytes(7, 1))})},
      {"without_parms", Attribute(TCA_HTB_RATE64, BytesOf(uint64_t{1} << 33))},
      {"overrunning_attribute", Concat({HtbClassOptions(opt), overrunning})},
      {"trailing_bytes", Concat({HtbClassOptions(opt), Bytes(3, 0)})},
  };
  for (const auto& [label, options] : class_options) {
    cases.push_back(
        {"class_htb_options_" + label, "htb", "htb", std::nullopt, options, kClass, kOptions});
  }
  const tc_htb_glob glob{TC_HTB_PROTOVER, 10, 0, 0, 5};
  // The overrunning attribute stands before a good TCA_HTB_INIT here, where the class list puts it
  // behind the good ones. Together they show that the position of the damage does not matter.
  const std::vector<std::pair<std::string, Bytes>> qdisc_options = {
      {"short_init", Attribute(TCA_HTB_INIT, Truncated(BytesOf(glob), sizeof(glob) - 1))},
      {"without_init", Attribute(TCA_HTB_DIRECT_QLEN, BytesOf(uint32_t{1000}))},
      {"overrunning_attribute", Concat({overrunning, HtbQdiscOptions(5)})},
  };
  for (const auto& [label, options] : qdisc_options) {
    cases.push_back(
        {"qdisc_htb_options_" + label, "htb", "htb", std::nullopt, options, {}, kOptions});
  }
  // One case per table, generated from the tables themselves, so a table added later is covered
  // without an entry here. An options table gets readable extended statistics but no options,
  // which shows that it does not fall back on the other source.
  for (const auto& [described, table] : AllTables()) {
    const std::string kind(described->kind);
    const std::string side = table->objects == kClass ? "class_" : "";
    if (table->source == kOptions) {
      // Extended statistics but no options.
      cases.push_back({side + kind + "_options_without_options",
                       kind,
                       kind,
                       LongPayload(table->objects),
                       {},
                       table->objects,
                       kOptions});
      // Without this, a kind with both sources on one side, such as htb, would add the same
      // "_without_xstats" label twice, and GoogleTest rejects duplicate names.
      continue;
    }
    cases.push_back(
        {side + kind + "_without_xstats", kind, kind, std::nullopt, {}, table->objects});
  }
  return cases;
}

class AbsentTest : public testing::TestWithParam<AbsentCase> {};

// Calls ReadRecord directly, since it alone decides whether there is a record; no field is
// evaluated.
TEST_P(AbsentTest, YieldsNoRecord) {
  const AbsentCase& c = GetParam();
  const DisciplineTable& table = TableFor(c.table_kind, c.objects, c.source);
  EXPECT_FALSE(ReadRecord(table, Object(c.object_kind, c.xstats, c.options)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Disciplines, AbsentTest, testing::ValuesIn(AbsentCases()),
                         [](const auto& info) { return info.param.label; });

// The counterpart to the generated cases in AbsentCases: it proves that they fail for want of
// their source and not because the payload was unfit for the table anyway.
TEST(DisciplineTables, ReadTheLongPayloadUnderTheirOwnKind) {
  // The payload the cases of missing sources use is readable once the source
  // is there; the tables of attribute nests read cake's statistics instead.
  for (const auto& [kind, table] : AllTables()) {
    // Recognised by the reader function and not by the kind's name, so any further table that uses
    // ReadAttributeRecord would be given cake's statistics here as well.
    const bool nest = table->read == static_cast<RecordReader>(&ReadAttributeRecord);
    const Bytes payload = nest ? cake_nest::Statistics(1) : LongPayload(table->objects);
    const Bytes options = table->source == kOptions ? ReadableOptions(*table) : Bytes{};
    EXPECT_TRUE(ReadRecord(*table, Object(std::string(kind->kind), payload, options)).has_value())
        << table->collector;
  }
}

// --- the set of tables ---------------------------------------------------------

// Each kind is described once, and found by its name. Its tables come qdisc
// side first, then class side, each side's options after its extended
// statistics, and each is named after its side, kind and source (fq_codel:
// QdiscFqCodel, ClassFqCodel; htb's options: ClassHtbOptions).
TEST(DisciplineTables, ComeInOrderWithinTheirKindEachNamedAfterItsKind) {
  std::set<std::string_view> kinds;
  for (const KindDescriptor* kind : Kinds()) {
    EXPECT_TRUE(kinds.insert(kind->kind).second) << kind->kind;
    // Compares addresses: the lookup has to return the very descriptor that Kinds lists, not an
    // equal one.
    EXPECT_EQ(FindKind(kind->kind), kind);
    // Only a placeholder until the first table has been seen; the comparison below starts with the
    // second.
    std::pair<ObjectKind, RecordSource> previous{ObjectKind::kQdisc, RecordSource::kXstats};
    for (std::size_t i = 0; i < kind->tables.size(); ++i) {
      const DisciplineTable* table = kind->tables[i];
      const std::pair<ObjectKind, RecordSource> current{table->objects, table->source};
      if (i > 0) {
        // Pairs compare by side first and by source second. The strict comparison also rules out
        // two tables with the same side and source, which TableFor needs for its first match to be
        // the only one. It rests on the enumerators being declared in this order.
        EXPECT_LT(previous, current) << table->collector;
      }
      previous = current;
      std::string name = table->objects == kClass ? "Class" : "Qdisc";
      bool word_start = true;
      for (char c : kind->kind) {
        if (c == '_') {
          word_start = true;
          continue;
        }
        // Raises the first letter after the start or an underscore, so fq_codel becomes FqCodel.
        // The arithmetic holds for lower-case ASCII letters only; a kind with a digit at the start
        // of a word would give a wrong name. The cast is needed because the sum is an int.
        name += word_start ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
      }
      if (table->source == kOptions) name += "Options";
      EXPECT_EQ(table->collector, name);
    }
  }
  EXPECT_EQ(FindKind("prio"), nullptr);
}

// What the walk reads of a kind's classes: flows of sfq, fq_codel and cake;
// nothing of the classless kinds; classes of its own for any other kind,
// described or not.
TEST(DisciplineTables, KindsTellWhatTheirClassDumpLists) {
  const std::pair<std::string_view, Classes> cases[] = {
      {"sfq", Classes::kFlows},       {"fq_codel", Classes::kFlows}, {"cake", Classes::kFlows},
      {"pfifo_fast", Classes::kNone}, {"noqueue", Classes::kNone},   {"fq", Classes::kNone},
      {"fq_pie", Classes::kNone},     {"ingress", Classes::kNone},   {"clsact", Classes::kNone},
      {"htb", Classes::kOwn},         {"hfsc", Classes::kOwn},       {"tbf", Classes::kOwn},
      {"mq", Classes::kOwn},          {"", Classes::kOwn},
  };
  for (const auto& [kind, classes] : cases) EXPECT_EQ(ClassesOf(kind), classes) << kind;
}

TEST(DisciplineTables, MetricNamesAreUniqueAcrossTheProgram) {
  // Seeded by hand with names that come from no discipline table. A metric family added elsewhere
  // in the program is checked for clashes only once it is listed here.
  std::set<std::string_view> names = {
      "exporter_build_info",
      "qdisc_bytes_total",
      "qdisc_packets_total",
      "qdisc_drops_total",
      "qdisc_overlimits_total",
      "qdisc_bps",
      "qdisc_pps",
      "qdisc_qlen_total",
      "qdisc_backlog_total",
      "qdisc_requeues_total",
      "class_bytes_total",
      "class_packets_total",
      "class_drops_total",
      "class_overlimits_total",
      "class_bps",
      "class_pps",
      "class_qlen_total",
      "class_backlog_total",
      "class_requeue_total",
  };
  // Kept apart from the names, as a member must be unique across all tables too, even where a
  // qdisc and a class table read the same kernel struct.
  std::set<std::string_view> members;
  // The tins are not part of AllTables, so they go through the same two sets here first. Were they
  // listed there as well, the inserts in the second loop would fail.
  for (const XstatsField& field : CakeTins().fields) {
    EXPECT_TRUE(names.insert(field.name).second) << field.name;
    EXPECT_TRUE(members.insert(field.member).second) << field.member;
    EXPECT_TRUE(field.name.starts_with("qdisc_cake_tin_")) << field.name;
  }
  for (const auto& [kind, table] : AllTables()) {
    const std::string side = table->objects == kClass ? "class_" : "qdisc_";
    const std::string prefix = side + std::string(kind->kind) + "_";
    for (const XstatsField& field : table->fields) {
      EXPECT_TRUE(names.insert(field.name).second) << field.name;
      EXPECT_TRUE(members.insert(field.member).second) << field.member;
      // substr clamps to the length of the name, so a name shorter than the prefix fails the
      // comparison and does not throw. Comparing strings also prints the actual beginning on
      // failure.
      EXPECT_EQ(field.name.substr(0, prefix.size()), prefix) << field.name;
      EXPECT_FALSE(field.help.empty()) << field.name;
    }
  }
}

// The families added since the first eleven disciplines follow Prometheus
// naming: a counter ends in _total and nothing else does; a value in a unit
// other than the kernel's plain count names the unit; the help says which
// kernel field it is. The older qdisc families keep their names.
void ExpectPrometheusNaming(std::span<const XstatsField> fields, std::string_view kernel_field) {
  for (const XstatsField& field : fields) {
    SCOPED_TRACE(std::string(field.name));
    const bool counter = field.metric == metrics::MetricType::kCounter;
    // An equality of two booleans checks both directions at once: a counter without the suffix
    // fails, and so does a gauge that has it.
    EXPECT_EQ(field.name.ends_with("_total"), counter);
    // Scaled values in the checked tables are times, such as ticks of 64 ns or microseconds. A
    // field scaled to another unit would need this condition widened.
    if (field.unit != 1.0) {
      EXPECT_TRUE(field.name.ends_with("_seconds"));
    }
    EXPECT_NE(field.help.find(kernel_field), std::string_view::npos);
  }
}

TEST(DisciplineTables, NewFamiliesFollowPrometheusNaming) {
  const std::set<std::string_view> named_before = {
      "QdiscCbq", "QdiscChoke", "QdiscCodel", "QdiscFq",  "QdiscFqCodel", "QdiscHfsc",
      "QdiscHtb", "QdiscPie",   "QdiscRed",   "QdiscSfb", "QdiscSfq"};
  for (const auto& [kind, table] : AllTables()) {
    // Tables are exempt by collector name, not by kind: ClassHtb is checked although QdiscHtb is
    // not. A new table is held to the rules unless it is added to the set.
    if (named_before.contains(table->collector)) continue;
    ExpectPrometheusNaming(table->fields,
                           kind->kind == "cake" ? "TCA_CAKE_STATS_" : " of struct tc_");
  }
  // The tins have to be passed separately because the loop over AllTables does not reach them, and
  // their help texts name a different attribute prefix than cake's own fields.
  ExpectPrometheusNaming(CakeTins().fields, "TCA_CAKE_TIN_STATS_");
}

}  // namespace
}  // namespace shaperstat::collectors
