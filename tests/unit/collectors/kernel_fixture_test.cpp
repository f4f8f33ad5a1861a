// Decoding checked against real kernel dumps. tests/data/kernel holds the raw
// RTM_GETQDISC and RTM_GETTCLASS replies of a Linux 6.1 guest and tc's own
// readings taken right after them (see the README there). Every object the
// decoder yields must be one that tc listed, carrying the numbers tc printed,
// and every discipline table must read the kernel's records as tc reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collectors/common_stats.hpp"
#include "collectors/discipline.hpp"
#include "collectors/disciplines/tables.hpp"
#include "collectors/registry.hpp"
#include "collectors/selection.hpp"
#include "config/config.hpp"
#include "metrics/model.hpp"
#include "metrics/text_format.hpp"
#include "support/fake_kernel.hpp"
#include "support/log_capture.hpp"
#include "support/vector_sink.hpp"
#include "tc/decode.hpp"
#include "tc/handle.hpp"
#include "unit/collectors/kind_tables.hpp"

namespace shaperstat::collectors {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = tc::Bytes;
// tc's numbers for one object, by the key tc prints them under.
using Readings = std::map<std::string, double>;

// ----------------------------------------------------------------- fixtures

fs::path KernelData() { return fs::path(SHAPERSTAT_TEST_DATA) / "kernel"; }

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The namespaces captured in a folder of fixtures: one links-<ns>.json each.
std::vector<std::string> Namespaces(const fs::path& dir = KernelData()) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("links-") && file.ends_with(".json")) {
      names.push_back(file.substr(6, file.size() - 6 - 5));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Links {
  std::map<uint32_t, std::string> names;  // by ifindex
  std::vector<std::string> devices;       // all but the loopback device
};

Links ReadLinks(const std::string& ns, const fs::path& dir = KernelData()) {
  Links links;
  for (const Json& link : Json::parse(ReadText(dir / ("links-" + ns + ".json")))) {
    const auto name = link.at("name").get<std::string>();
    links.names[link.at("index").get<uint32_t>()] = name;
    if (!link.at("loopback").get<bool>()) links.devices.push_back(name);
  }
  return links;
}

// The messages of a dump file up to NLMSG_DONE, each copied into a buffer of
// exactly its own length so that a read past its end shows under the sanitizers.
struct Dump {
  std::vector<Bytes> messages;
  bool done = false;
  int bytes_after_done = 0;
};

Dump SplitDump(const Bytes& data) {
  Dump dump;
  int remaining = static_cast<int>(data.size());
  const auto* header = reinterpret_cast<const nlmsghdr*>(data.data());
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_DONE) {
      dump.done = true;
      remaining -= static_cast<int>(NLMSG_ALIGN(header->nlmsg_len));
      break;
    }
    const auto* start = reinterpret_cast<const uint8_t*>(header);
    dump.messages.emplace_back(start, start + header->nlmsg_len);
  }
  dump.bytes_after_done = remaining;
  return dump;
}

const nlmsghdr& Header(const Bytes& message) {
  return *reinterpret_cast<const nlmsghdr*>(message.data());
}

// Every message of the dump, decoded; a message that fails to decode, a message
// of another type, or a dump without its NLMSG_DONE is a test failure.
std::vector<tc::TcObject> DecodeDump(const fs::path& path, uint16_t message_type) {
  SCOPED_TRACE(path.filename().string());
  const Dump dump = SplitDump(ReadBytes(path));
  EXPECT_TRUE(dump.done) << "no NLMSG_DONE";
  EXPECT_EQ(dump.bytes_after_done, 0);
  std::vector<tc::TcObject> objects;
  for (std::size_t i = 0; i < dump.messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(Header(dump.messages[i]).nlmsg_type, message_type);
    auto decoded = tc::DecodeTcRecord(Header(dump.messages[i]));
    if (!decoded) {
      ADD_FAILURE() << decoded.error().message;
    } else if (!decoded.value()) {
      ADD_FAILURE() << "no record";
    } else {
      objects.push_back(std::move(*decoded.value()));
    }
  }
  return objects;
}

// iproute2 6.1 writes two faults into its JSON: hfsc's and fw's options as
// bare text between braces, and keys repeated within one object: fq's
// "throttled" (throttled flows, then the throttle counter), u32's "match" for
// each key and "success" for the node and after each key. The bare text becomes
// {"text": "..."} and a key that repeats within one object gets "#2", "#3"...
// appended, so fq's counter reads as "throttled#2" and u32's first key's count
// as "success#2".
std::string RenameRepeatedKeys(const std::string& text) {
  std::string out;
  std::vector<std::set<std::string>> open_objects;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') open_objects.emplace_back();
    if (text[i] == '}' && !open_objects.empty()) open_objects.pop_back();
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    std::string name = text.substr(i + 1, end - i - 1);
    const std::size_t next = text.find_first_not_of(" \t\n", end + 1);
    if (!open_objects.empty() && next != std::string::npos && text[next] == ':') {
      const std::string base = name;
      for (int n = 2; open_objects.back().contains(name); ++n) {
        name = base + "#" + std::to_string(n);
      }
      open_objects.back().insert(name);
    }
    out += '"' + name + '"';
    i = end;
  }
  return out;
}

std::string BareOptionsAsText(std::string text) {
  const std::string key = "\"options\":{";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t open = at + key.size();
    if (open >= text.size() || text[open] == '"' || text[open] == '}') continue;
    const std::size_t close = text.find('}', open);
    const std::string bare = text.substr(open, close - open);
    const std::size_t last = bare.find_last_not_of(' ');
    text.replace(open, close - open, "\"text\":" + Json(bare.substr(0, last + 1)).dump());
  }
  return text;
}

template <class Parsed = Json>
Parsed ParseTcJson(const fs::path& path) {
  return Parsed::parse(RenameRepeatedKeys(BareOptionsAsText(ReadText(path))));
}

// The numbers (and flags, as 0 or 1) among a JSON object's own keys.
Readings NumbersOf(const Json& object) {
  Readings readings;
  for (const auto& [key, value] : object.items()) {
    if (value.is_number()) readings[key] = value.get<double>();
    if (value.is_boolean()) readings[key] = value.get<bool>() ? 1.0 : 0.0;
  }
  return readings;
}

std::optional<double> Reading(const Readings& readings, std::string_view key) {
  const auto found = readings.find(std::string(key));
  if (found == readings.end()) return std::nullopt;
  return found->second;
}

// The classes of `tc -s -d class show dev X` (iproute2 6.1 prints no JSON for
// classes), by "kind handle parent". On a class's lines, a label word
// is followed by numbers: `Sent 5 bytes 2 pkt`, `backlog 0b 0p`. A number
// keeps its unit only where tc writes it exactly; a backlog that tc rounds to
// Kb or Mb is not read.
struct LabelledNumber {
  std::string_view label;
  std::size_t offset;  // words after the label
  std::string_view key;
  std::string_view unit;  // what may follow the digits, besides ',' or ')'
};

constexpr LabelledNumber kClassNumbers[] = {
    {"Sent", 1, "bytes", ""},          {"Sent", 3, "packets", ""},
    {"(dropped", 1, "drops", ""},      {"overlimits", 1, "overlimits", ""},
    {"requeues", 1, "requeues", ""},   {"backlog", 1, "backlog", "b"},
    {"backlog", 2, "qlen", "p"},       {"lended:", 1, "lended", ""},
    {"borrowed:", 1, "borrowed", ""},  {"giants:", 1, "giants", ""},
    {"tokens:", 1, "tokens", ""},      {"ctokens:", 1, "ctokens", ""},
    {"period", 1, "period", ""},       {"work", 1, "work", ""},
    {"rtwork", 1, "rtwork", ""},       {"level", 1, "level", ""},
    {"allot", 1, "allot", ""},         {"deficit", 1, "deficit", ""},
    {"deficit", 1, "deficit", "b"},    {"count", 1, "count", ""},
    {"lastcount", 1, "lastcount", ""}, {"weight", 1, "weight", ""},
    {"maxpkt", 1, "lmax", ""},
};

std::optional<double> ParseNumber(std::string_view word, std::string_view unit) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc()) return std::nullopt;
  const std::string_view rest(end, static_cast<std::size_t>(word.data() + word.size() - end));
  if (rest != unit && rest != "," && rest != ")") return std::nullopt;
  return static_cast<double>(value);
}

// An htb class's configuration on its header line: rates in bits per second
// (`rate 700Kbit ceil 2Mbit`), buckets in bytes (`burst 2199b/1 ... cburst
// 1700b/1`), kept as bytes per second and bytes. A bucket that tc rounds to
// Kb or Mb is not read.
constexpr std::pair<std::string_view, std::string_view> kHtbConfigWords[] = {
    {"rate", "htb_rate"}, {"ceil", "htb_ceil"}, {"burst", "htb_burst"}, {"cburst", "htb_cburst"}};

// A number and the unit tc writes right after it ("1Mbit", "10Kb").
std::optional<std::pair<double, std::string_view>> SplitUnit(std::string_view word) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc()) return std::nullopt;
  return std::pair{
      static_cast<double>(value),
      std::string_view(end, static_cast<std::size_t>(word.data() + word.size() - end))};
}

// A rate as tc prints it ("700Kbit"): its bits per second and its unit in bits.
std::optional<std::pair<double, double>> RateBits(std::string_view word) {
  constexpr std::pair<std::string_view, double> kUnits[] = {
      {"bit", 1}, {"Kbit", 1e3}, {"Mbit", 1e6}, {"Gbit", 1e9}, {"Tbit", 1e12}};
  const auto split = SplitUnit(word);
  if (!split) return std::nullopt;
  for (const auto& [name, scale] : kUnits) {
    if (split->second == name) return std::pair{split->first * scale, scale};
  }
  return std::nullopt;
}

std::optional<double> ParseRate(std::string_view word) {
  const auto rate = RateBits(word);
  if (!rate) return std::nullopt;
  return rate->first / 8;
}

void ReadHtbConfig(const std::vector<std::string>& words, Readings& readings) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    for (const auto& [label, key] : kHtbConfigWords) {
      if (words[i] != label) continue;
      const std::string_view word = words[i + 1];
      const auto value = label.ends_with("burst") ? ParseNumber(word.substr(0, word.find('/')), "b")
                                                  : ParseRate(word);
      if (value) readings[std::string(key)] = *value;
    }
  }
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::map<std::string, Readings> ParseClassText(const fs::path& path) {
  std::map<std::string, Readings> classes;
  Readings* current = nullptr;
  std::istringstream lines(ReadText(path));
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = Words(line);
    if (words.size() >= 4 && words[0] == "class") {
      const std::string parent = words[3] == "parent" && words.size() > 4 ? words[4] : words[3];
      current = &classes[words[1] + " " + words[2] + " " + parent];
      // The header carries the class's options: htb's rates and buckets,
      // qfq's weight and maximum packet.
      if (words[1] == "htb") ReadHtbConfig(words, *current);
    }
    if (current == nullptr) continue;
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (const LabelledNumber& number : kClassNumbers) {
        if (words[i] != number.label || i + number.offset >= words.size()) continue;
        const auto value = ParseNumber(words[i + number.offset], number.unit);
        if (value) (*current)[std::string(number.key)] = *value;
      }
    }
  }
  return classes;
}

std::string QdiscKey(const std::string& dev, const tc::TcObject& object) {
  return dev + " " + object.kind + " " + tc::FormatQdiscHandle(object.handle) + " " +
         tc::FormatHandle(object.parent);
}

std::string ClassKey(const tc::TcObject& object) {
  return object.kind + " " + tc::FormatHandle(object.handle) + " " +
         tc::FormatHandle(object.parent);
}

std::string TcQdiscKey(const Json& qdisc) {
  const std::string parent = qdisc.value("root", false) ? "root" : qdisc.value("parent", "none");
  return qdisc.at("dev").get<std::string>() + " " + qdisc.at("kind").get<std::string>() + " " +
         qdisc.at("handle").get<std::string>() + " " + parent;
}

// The qdiscs of `tc -s -d -j qdisc show` in a namespace, by QdiscKey.
std::map<std::string, Json> ListedQdiscs(const std::string& ns) {
  std::map<std::string, Json> listed;
  for (const Json& qdisc : ParseTcJson(KernelData() / ("qdisc-" + ns + ".json"))) {
    listed[TcQdiscKey(qdisc)] = qdisc;
  }
  return listed;
}

template <class Value>
std::set<std::string> KeysOf(const std::map<std::string, Value>& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

// ------------------------------------------------ what tc prints, and where

// The common counters as the decoder holds them, from both copies the kernel
// sends: TCA_STATS2 (the one tc prints) and the older TCA_STATS, which the
// collectors prefer. Nothing when the object lacks the attribute.
struct CounterSource {
  std::string_view tc_key;
  std::string_view attribute;
  std::optional<double> (*read)(const tc::TcObject& object);
};

template <auto Member>
std::optional<double> FromStats2(const tc::TcObject& object) {
  if (!object.stats2) return std::nullopt;
  return static_cast<double>((*object.stats2).*Member);
}

template <auto Member>
std::optional<double> FromStats(const tc::TcObject& object) {
  if (!object.stats) return std::nullopt;
  return static_cast<double>((*object.stats).*Member);
}

// The kernel adds TCA_STATS_PKT64 only when the count does not fit the 32 bits
// of TCA_STATS_BASIC (no object of these dumps carries it); tc prints whichever
// holds the count.
std::optional<double> Packets(const tc::TcObject& object) {
  if (!object.stats2) return std::nullopt;
  return static_cast<double>(object.stats2->packets64.value_or(object.stats2->packets));
}

constexpr CounterSource kCounterSources[] = {
    {"bytes", "TCA_STATS2", &FromStats2<&tc::TcStats2::bytes>},
    {"packets", "TCA_STATS2", &Packets},
    {"drops", "TCA_STATS2", &FromStats2<&tc::TcStats2::drops>},
    {"overlimits", "TCA_STATS2", &FromStats2<&tc::TcStats2::overlimits>},
    {"requeues", "TCA_STATS2", &FromStats2<&tc::TcStats2::requeues>},
    {"qlen", "TCA_STATS2", &FromStats2<&tc::TcStats2::qlen>},
    {"backlog", "TCA_STATS2", &FromStats2<&tc::TcStats2::backlog>},
    {"bytes", "TCA_STATS", &FromStats<&tc::TcStats::bytes>},
    {"packets", "TCA_STATS", &FromStats<&tc::TcStats::packets>},
    {"drops", "TCA_STATS", &FromStats<&tc::TcStats::drops>},
    {"overlimits", "TCA_STATS", &FromStats<&tc::TcStats::overlimits>},
    {"qlen", "TCA_STATS", &FromStats<&tc::TcStats::qlen>},
    {"backlog", "TCA_STATS", &FromStats<&tc::TcStats::backlog>},
};

// tc prints a qdisc's counters always, a class's only where the kernel sent them.
enum class Shown {
  kAlways,     // tc always prints it
  kIfNonzero,  // printed only when not zero: absent means 0
  kIfPrinted,  // printed under a condition of its own: absent means unknown
  kNever,      // not printed (or, for fq's next delay, tied to the clock of the reading)
};

void ExpectCounters(const tc::TcObject& object, const Readings& tc_readings, Shown shown) {
  for (const CounterSource& source : kCounterSources) {
    SCOPED_TRACE(std::string(source.tc_key) + " from " + std::string(source.attribute));
    const std::optional<double> printed = Reading(tc_readings, source.tc_key);
    if (!printed) {
      EXPECT_NE(shown, Shown::kAlways) << "tc printed no " << source.tc_key;
      continue;
    }
    const std::optional<double> decoded = source.read(object);
    ASSERT_TRUE(decoded.has_value()) << "the object has no " << source.attribute;
    EXPECT_EQ(*decoded, *printed);
  }
}

// Each exported record field and how tc prints it: the JSON key for qdiscs, the
// text key for the kinds whose records come with classes (htb, hfsc, sfq).
struct PrintedField {
  std::string_view metric;
  std::string_view tc_key;
  Shown shown;
  double scale = 1.0;  // tc prints value / scale
};

constexpr double kUint64Max = 18446744073709551615.0;
constexpr double kPschedTickSeconds = 64e-9;  // tc prints htb's buckets in psched ticks
constexpr double kSfbMaxProb = 0xFFFF;
constexpr double kFractionTolerance = 1e-5;  // tc prints fractions with six digits
constexpr double kMicrosecond = 1e-6;        // tc prints cake's tin times in microseconds

constexpr PrintedField kPrintedFields[] = {
    {"qdisc_cake_capacity_estimate_bytes_per_second", "capacity_estimate", Shown::kAlways},
    {"qdisc_cake_memory_limit_bytes", "memory_limit", Shown::kAlways},
    {"qdisc_cake_memory_used_bytes", "memory_used", Shown::kAlways},
    {"qdisc_cake_average_network_header_offset_bytes", "avg_hdr_offset", Shown::kAlways},
    {"qdisc_cake_min_network_size_bytes", "min_network_size", Shown::kAlways},
    {"qdisc_cake_max_network_size_bytes", "max_network_size", Shown::kAlways},
    {"qdisc_cake_min_adjusted_size_bytes", "min_adj_size", Shown::kAlways},
    {"qdisc_cake_max_adjusted_size_bytes", "max_adj_size", Shown::kAlways},
    // cake's tins, under the keys of tc's "tins" array.
    {"qdisc_cake_tin_sent_packets_total", "sent_packets", Shown::kAlways},
    {"qdisc_cake_tin_sent_bytes_total", "sent_bytes", Shown::kAlways},
    {"qdisc_cake_tin_dropped_packets_total", "drops", Shown::kAlways},
    {"qdisc_cake_tin_ecn_marked_packets_total", "ecn_mark", Shown::kAlways},
    {"qdisc_cake_tin_ack_dropped_packets_total", "ack_drops", Shown::kAlways},
    {"qdisc_cake_tin_backlog_bytes", "backlog_bytes", Shown::kAlways},
    {"qdisc_cake_tin_threshold_rate_bytes_per_second", "threshold_rate", Shown::kAlways},
    {"qdisc_cake_tin_target_seconds", "target_us", Shown::kAlways, kMicrosecond},
    {"qdisc_cake_tin_interval_seconds", "interval_us", Shown::kAlways, kMicrosecond},
    {"qdisc_cake_tin_peak_delay_seconds", "peak_delay_us", Shown::kAlways, kMicrosecond},
    {"qdisc_cake_tin_average_delay_seconds", "avg_delay_us", Shown::kAlways, kMicrosecond},
    {"qdisc_cake_tin_base_delay_seconds", "base_delay_us", Shown::kAlways, kMicrosecond},
    {"qdisc_cake_tin_way_indirect_hits_total", "way_indirect_hits", Shown::kAlways},
    {"qdisc_cake_tin_way_misses_total", "way_misses", Shown::kAlways},
    {"qdisc_cake_tin_way_collisions_total", "way_collisions", Shown::kAlways},
    {"qdisc_cake_tin_sparse_flows", "sparse_flows", Shown::kAlways},
    {"qdisc_cake_tin_bulk_flows", "bulk_flows", Shown::kAlways},
    {"qdisc_cake_tin_unresponsive_flows", "unresponsive_flows", Shown::kAlways},
    {"qdisc_cake_tin_max_packet_size_bytes", "max_pkt_len", Shown::kAlways},
    {"qdisc_cake_tin_flow_quantum_bytes", "flow_quantum", Shown::kAlways},
    {"qdisc_fq_codel_ce_mark", "ce_mark", Shown::kIfNonzero},
    {"qdisc_fq_codel_drop_overlimit", "drop_overlimit", Shown::kAlways},
    {"qdisc_fq_codel_drop_overmemory", "drop_overmemory", Shown::kIfNonzero},
    {"qdisc_fq_codel_ecn_mark", "ecn_mark", Shown::kAlways},
    {"qdisc_fq_codel_maxpacket", "maxpacket", Shown::kAlways},
    {"qdisc_fq_codel_memory_usage", "memory_used", Shown::kIfNonzero},
    {"qdisc_fq_codel_new_flow_count", "new_flow_count", Shown::kAlways},
    {"qdisc_fq_codel_new_flows_len", "new_flows_len", Shown::kAlways},
    {"qdisc_fq_gc_flows", "gc", Shown::kAlways},
    {"qdisc_fq_high_prio_packets", "highprio", Shown::kAlways},
    {"qdisc_fq_tcp_retrans", "retrans", Shown::kIfNonzero},
    {"qdisc_fq_throttled", "throttled#2", Shown::kAlways},
    {"qdisc_fq_throttled_flows", "throttled", Shown::kAlways},
    {"qdisc_fq_flows_p_limit", "flows_plimit", Shown::kIfNonzero},
    {"qdisc_fq_packets_too_long", "pkts_too_long", Shown::kIfPrinted},
    {"qdisc_fq_allocation_errors", "alloc_errors", Shown::kIfPrinted},
    {"qdisc_fq_time_next_delayed_flow", "next_packet_delay", Shown::kNever},
    {"qdisc_fq_flows", "flows", Shown::kAlways},
    {"qdisc_fq_inactive_flows", "inactive", Shown::kAlways},
    {"qdisc_fq_unthrottled_latency_ns", "latency", Shown::kIfNonzero},
    {"qdisc_fq_ce_mark", "ce_mark", Shown::kIfNonzero},
    {"qdisc_fq_horizon_drops", "", Shown::kNever},
    {"qdisc_fq_horizon_caps", "", Shown::kNever},
    {"qdisc_fq_fast_path_packets", "", Shown::kNever},
    {"qdisc_codel_ce_mark", "ce_mark", Shown::kIfNonzero},
    {"qdisc_codel_count", "count", Shown::kAlways},
    {"qdisc_codel_drop_next", "drop_next", Shown::kAlways},
    {"qdisc_codel_drop_overlimit", "drop_overlimit", Shown::kAlways},
    {"qdisc_codel_dropping", "dropping", Shown::kIfPrinted},
    {"qdisc_codel_ecn_mark", "ecn_mark", Shown::kAlways},
    {"qdisc_codel_ldelay", "ldelay", Shown::kAlways},
    {"qdisc_codel_max_packet", "maxpacket", Shown::kAlways},
    {"qdisc_pie_avg_dq_rate", "avg_dq_rate", Shown::kIfPrinted},
    {"qdisc_pie_delay", "delay", Shown::kAlways},
    {"qdisc_pie_dropped", "dropped", Shown::kAlways},
    {"qdisc_pie_ecn_mark", "ecn_mark", Shown::kAlways},
    {"qdisc_pie_maxq", "maxq", Shown::kAlways},
    {"qdisc_pie_overlimit", "overlimit", Shown::kAlways},
    {"qdisc_pie_packets_in", "pkts_in", Shown::kAlways},
    {"qdisc_pie_prob", "prob", Shown::kAlways, kUint64Max},
    {"qdisc_red_early", "early", Shown::kAlways},
    {"qdisc_red_marked", "marked", Shown::kAlways},
    {"qdisc_red_other", "other", Shown::kAlways},
    {"qdisc_red_pdrop", "pdrop", Shown::kAlways},
    {"qdisc_choke_early", "early", Shown::kAlways},
    {"qdisc_choke_marked", "marked", Shown::kAlways},
    {"qdisc_choke_matched", "matched", Shown::kAlways},
    {"qdisc_choke_other", "other", Shown::kAlways},
    {"qdisc_choke_pdrop", "pdrop", Shown::kAlways},
    {"qdisc_sfb_avg_probe", "avgprob", Shown::kAlways, kSfbMaxProb},
    {"qdisc_sfb_bucketdrop", "bucketdrop", Shown::kAlways},
    {"qdisc_sfb_childdrop", "childdrop", Shown::kAlways},
    {"qdisc_sfb_earlydrop", "earlydrop", Shown::kAlways},
    {"qdisc_sfb_marked", "marked", Shown::kAlways},
    {"qdisc_sfb_maxprob", "maxprob", Shown::kAlways, kSfbMaxProb},
    {"qdisc_sfb_maxqlen", "maxqlen", Shown::kAlways},
    {"qdisc_sfb_penaltydrop", "penaltydrop", Shown::kAlways},
    {"qdisc_sfb_queuedrop", "queuedrop", Shown::kAlways},
    {"qdisc_fq_pie_packets_in_total", "pkts_in", Shown::kAlways},
    {"qdisc_fq_pie_dropped_total", "dropped", Shown::kAlways},
    {"qdisc_fq_pie_overlimit_total", "overlimit", Shown::kAlways},
    {"qdisc_fq_pie_overmemory_total", "overmemory", Shown::kAlways},
    {"qdisc_fq_pie_ecn_mark_total", "ecn_mark", Shown::kAlways},
    {"qdisc_fq_pie_new_flow_count_total", "new_flow_count", Shown::kAlways},
    {"qdisc_fq_pie_new_flows_len", "new_flows_len", Shown::kAlways},
    {"qdisc_fq_pie_old_flows_len", "old_flows_len", Shown::kAlways},
    {"qdisc_fq_pie_memory_usage_bytes", "memory_used", Shown::kAlways},
    {"qdisc_hhf_drop_overlimit_total", "drop_overlimit", Shown::kAlways},
    {"qdisc_hhf_hh_overlimit_total", "hh_overlimit", Shown::kAlways},
    {"qdisc_hhf_hh_tot_count_total", "tot_hh", Shown::kAlways},
    {"qdisc_hhf_hh_cur_count", "cur_hh", Shown::kAlways},
    // From the options: the qdisc's among tc's JSON "options", the class's on
    // its header line.
    {"qdisc_htb_direct_packets_total", "direct_packets_stat", Shown::kAlways},
    {"class_htb_rate_bytes_per_second", "htb_rate", Shown::kAlways},
    {"class_htb_ceil_bytes_per_second", "htb_ceil", Shown::kAlways},
    {"class_htb_burst_bytes", "htb_burst", Shown::kIfPrinted},
    {"class_htb_cburst_bytes", "htb_cburst", Shown::kIfPrinted},
    // Class records, as `tc -s -d class show` writes them.
    {"qdisc_htb_borrows", "borrowed", Shown::kAlways},
    {"qdisc_htb_ctokens", "ctokens", Shown::kAlways},
    {"qdisc_htb_giants", "giants", Shown::kAlways},
    {"qdisc_htb_lends", "lended", Shown::kAlways},
    {"qdisc_hfsc_level", "level", Shown::kAlways},
    {"qdisc_hfsc_period", "period", Shown::kAlways},
    {"qdisc_hfsc_rtwork", "rtwork", Shown::kIfNonzero},
    {"qdisc_hfsc_work", "work", Shown::kIfNonzero},
    {"qdisc_sfq_allot", "allot", Shown::kAlways},
    {"class_htb_lends_total", "lended", Shown::kAlways},
    {"class_htb_borrows_total", "borrowed", Shown::kAlways},
    {"class_htb_giants_total", "giants", Shown::kAlways},
    {"class_htb_tokens_seconds", "tokens", Shown::kAlways, kPschedTickSeconds},
    {"class_htb_ctokens_seconds", "ctokens", Shown::kAlways, kPschedTickSeconds},
    {"class_hfsc_work_bytes_total", "work", Shown::kIfNonzero},
    {"class_hfsc_rtwork_bytes_total", "rtwork", Shown::kIfNonzero},
    {"class_hfsc_periods_total", "period", Shown::kAlways},
    {"class_hfsc_level", "level", Shown::kAlways},
    {"class_sfq_allot_bytes", "allot", Shown::kAlways},
    {"class_fq_codel_deficit_bytes", "deficit", Shown::kAlways},
    // tc rounds the delay to its own time units and prints the drop state only
    // while the flow is dropping; the unit tests read these from the record.
    {"class_fq_codel_ldelay_seconds", "ldelay", Shown::kNever},
    {"class_fq_codel_count", "count", Shown::kAlways},
    {"class_fq_codel_lastcount", "lastcount", Shown::kAlways},
    {"class_fq_codel_dropping", "dropping", Shown::kNever},
    {"class_fq_codel_drop_next_seconds", "drop_next", Shown::kNever},
    {"class_drr_deficit_bytes", "deficit", Shown::kAlways},
    {"class_qfq_weight", "weight", Shown::kAlways},
    {"class_qfq_lmax_bytes", "lmax", Shown::kAlways},
};

const PrintedField* FindPrinted(std::string_view metric) {
  for (const PrintedField& printed : kPrintedFields) {
    if (printed.metric == metric) return &printed;
  }
  return nullptr;
}

const DisciplineTable* TableFor(std::string_view kind, ObjectKind objects,
                                RecordSource source = RecordSource::kXstats) {
  for (const auto& [described, table] : AllTables()) {
    if (described->kind == kind && table->objects == objects && table->source == source) {
      return table;
    }
  }
  return nullptr;
}

// Every field of the record that tc prints must hold tc's number.
void ExpectFieldsMatch(std::span<const XstatsField> fields, const XstatsRecord& record,
                       const Readings& tc_readings) {
  for (const XstatsField& field : fields) {
    SCOPED_TRACE(std::string(field.name));
    const PrintedField* printed = FindPrinted(field.name);
    ASSERT_NE(printed, nullptr) << "no tc key known for this field";
    if (printed->shown == Shown::kNever) continue;
    const double value = FieldValue(record, field) / printed->scale;
    const std::optional<double> reading = Reading(tc_readings, printed->tc_key);
    if (!reading) {
      EXPECT_NE(printed->shown, Shown::kAlways) << "tc printed no " << printed->tc_key;
      if (printed->shown == Shown::kIfNonzero) {
        EXPECT_EQ(value, 0.0) << "tc printed nothing";
      }
      continue;
    }
    if (printed->scale == 1.0) {
      EXPECT_EQ(value, *reading) << "tc key " << printed->tc_key;
    } else {
      EXPECT_NEAR(value, *reading, kFractionTolerance * std::abs(*reading))
          << "tc key " << printed->tc_key;
    }
  }
}

// Kinds whose qdiscs carry a record of their own, and kinds whose record the
// kernel sends with classes only.
const std::set<std::string> kQdiscRecordKinds = {"cake", "fq_codel", "fq",  "codel",  "pie",
                                                 "red",  "choke",    "sfb", "fq_pie", "hhf"};
const std::set<std::string> kClassRecordKinds = {"htb", "hfsc", "sfq"};

// The top-level attributes of a message as [start, end) byte ranges (end
// without padding).
std::vector<std::pair<std::size_t, std::size_t>> AttributeSpans(const Bytes& message) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t pos = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(tcmsg));
  while (pos + NLA_HDRLEN <= message.size()) {
    nlattr header{};
    std::memcpy(&header, message.data() + pos, sizeof(header));
    if (header.nla_len < NLA_HDRLEN) break;
    spans.emplace_back(pos, pos + header.nla_len);
    pos += NLA_ALIGN(header.nla_len);
  }
  return spans;
}

// The first `length` bytes of a message, its header saying so.
Bytes Truncated(const Bytes& message, std::size_t length) {
  Bytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
  const auto new_length = static_cast<uint32_t>(length);
  std::memcpy(cut.data() + offsetof(nlmsghdr, nlmsg_len), &new_length, sizeof(new_length));
  return cut;
}

// ------------------------------------------------------------------- tests

TEST(KernelFixtureTest, QdiscDumpsDecodeToTheQdiscsTcListedWithTheirCounters) {
  const std::vector<std::string> namespaces = Namespaces();
  ASSERT_FALSE(namespaces.empty()) << "no fixtures in " << KernelData();
  for (const std::string& ns : namespaces) {
    SCOPED_TRACE("qdisc-" + ns);
    const Links links = ReadLinks(ns);
    std::map<std::string, tc::TcObject> decoded;
    for (tc::TcObject& object : DecodeDump(KernelData() / ("qdisc-" + ns + ".bin"), RTM_NEWQDISC)) {
      ASSERT_TRUE(links.names.contains(object.ifindex)) << "ifindex " << object.ifindex;
      const std::string key = QdiscKey(links.names.at(object.ifindex), object);
      EXPECT_TRUE(decoded.emplace(key, std::move(object)).second) << "twice: " << key;
    }
    const std::map<std::string, Json> listed = ListedQdiscs(ns);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(KeysOf(decoded), KeysOf(listed));
    for (const auto& [key, object] : decoded) {
      if (!listed.contains(key)) continue;
      SCOPED_TRACE(key);
      ExpectCounters(object, NumbersOf(listed.at(key)), Shown::kAlways);
    }
  }
}

TEST(KernelFixtureTest, DisciplineTablesReadQdiscRecordsAsTcPrintsThem) {
  std::set<std::string> kinds_checked;
  for (const std::string& ns : Namespaces()) {
    SCOPED_TRACE("qdisc-" + ns);
    const Links links = ReadLinks(ns);
    const std::map<std::string, Json> listed = ListedQdiscs(ns);
    for (const tc::TcObject& object :
         DecodeDump(KernelData() / ("qdisc-" + ns + ".bin"), RTM_NEWQDISC)) {
      const DisciplineTable* table = TableFor(object.kind, ObjectKind::kQdisc);
      if (table == nullptr) continue;
      const std::string key = QdiscKey(links.names.at(object.ifindex), object);
      SCOPED_TRACE(key);
      const std::optional<XstatsRecord> record = ReadRecord(*table, object);
      if (kClassRecordKinds.contains(object.kind)) {
        EXPECT_FALSE(record.has_value()) << "a qdisc of this kind carried a record";
        kinds_checked.insert(object.kind);
        continue;
      }
      ASSERT_TRUE(listed.contains(key)) << "tc did not list it";
      ASSERT_TRUE(record.has_value()) << "no record read from TCA_XSTATS";
      ExpectFieldsMatch(table->fields, *record, NumbersOf(listed.at(key)));
      kinds_checked.insert(object.kind);
    }
  }
  EXPECT_THAT(kinds_checked, ::testing::IsSupersetOf(kQdiscRecordKinds));
  EXPECT_THAT(kinds_checked, ::testing::IsSupersetOf(kClassRecordKinds));
}

// Every tin of every cake qdisc holds the numbers of tc's "tins" array, and
// as many tins as its diffserv mode makes, named as tc names them.
TEST(KernelFixtureTest, CakeTinsReadAsTcPrintsThem) {
  const std::map<std::string, std::vector<std::string>> names_by_mode = {
      {"diffserv3", {"Bulk", "Best Effort", "Voice"}},
      {"diffserv4", {"Bulk", "Best Effort", "Video", "Voice"}},
      {"besteffort", {"Tin 0"}},
      {"diffserv8", {"Tin 0", "Tin 1", "Tin 2", "Tin 3", "Tin 4", "Tin 5", "Tin 6", "Tin 7"}},
      {"precedence", {"Tin 0", "Tin 1", "Tin 2", "Tin 3", "Tin 4", "Tin 5", "Tin 6", "Tin 7"}}};
  std::set<std::string> modes;
  for (const std::string& ns : Namespaces()) {
    const Links links = ReadLinks(ns);
    std::map<std::string, Json> listed;
    for (const Json& qdisc : ParseTcJson(KernelData() / ("qdisc-" + ns + ".json"))) {
      listed[TcQdiscKey(qdisc)] = qdisc;
    }
    for (const tc::TcObject& object :
         DecodeDump(KernelData() / ("qdisc-" + ns + ".bin"), RTM_NEWQDISC)) {
      if (object.kind != "cake") continue;
      const std::string key = QdiscKey(links.names.at(object.ifindex), object);
      SCOPED_TRACE(ns + " " + key);
      ASSERT_TRUE(listed.contains(key));
      const Json& qdisc = listed.at(key);
      ASSERT_TRUE(object.xstats.has_value()) << "no statistics nest";
      const auto tins = CakeTins().read(object);
      ASSERT_TRUE(tins.has_value());
      const Json& printed = qdisc.at("tins");
      ASSERT_EQ(tins->size(), printed.size());
      const std::string mode = qdisc.at("options").at("diffserv").get<std::string>();
      ASSERT_TRUE(names_by_mode.contains(mode)) << mode;
      std::vector<std::string> names;
      for (std::size_t tin = 0; tin < tins->size(); ++tin) {
        SCOPED_TRACE("tin " + std::to_string(tin));
        names.push_back(CakeTins().name(object, tin, tins->size()));
        ExpectFieldsMatch(CakeTins().fields, (*tins)[tin], NumbersOf(printed.at(tin)));
      }
      EXPECT_EQ(names, names_by_mode.at(mode));
      modes.insert(mode);
    }
  }
  EXPECT_THAT(modes, ::testing::IsSupersetOf({"diffserv3", "diffserv4", "besteffort"}));
}

// The pie qdiscs of a 6.1 kernel announce the record layout with the
// dequeue-rate estimator by sending TCA_PIE_DQ_RATE_ESTIMATOR in TCA_OPTIONS.
TEST(KernelFixtureTest, PieQdiscsSendTheEstimatorOption) {
  bool seen = false;
  for (const std::string& ns : Namespaces()) {
    for (const tc::TcObject& object :
         DecodeDump(KernelData() / ("qdisc-" + ns + ".bin"), RTM_NEWQDISC)) {
      if (object.kind != "pie") continue;
      SCOPED_TRACE(ns + " pie " + tc::FormatQdiscHandle(object.handle));
      const auto options = disciplines::OptionsOf<TCA_PIE_MAX + 1>(object);
      ASSERT_TRUE(options.has_value()) << "malformed options";
      EXPECT_TRUE((*options)[TCA_PIE_DQ_RATE_ESTIMATOR].has_value());
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << "the fixtures hold no pie qdisc";
}

// The records some tables make of a qdisc's options hold what tc prints among
// the qdisc's JSON "options"; a qdisc of an htb tree without a default class
// counts the burst as direct packets.
TEST(KernelFixtureTest, OptionTablesReadQdiscOptionsAsTcPrintsThem) {
  std::set<std::string> kinds_checked;
  double direct_packets = 0;
  for (const std::string& ns : Namespaces()) {
    SCOPED_TRACE("qdisc-" + ns);
    const Links links = ReadLinks(ns);
    const std::map<std::string, Json> listed = ListedQdiscs(ns);
    for (const tc::TcObject& object :
         DecodeDump(KernelData() / ("qdisc-" + ns + ".bin"), RTM_NEWQDISC)) {
      const DisciplineTable* table =
          TableFor(object.kind, ObjectKind::kQdisc, RecordSource::kOptions);
      if (table == nullptr) continue;
      const std::string key = QdiscKey(links.names.at(object.ifindex), object);
      SCOPED_TRACE(key);
      ASSERT_TRUE(listed.contains(key)) << "tc did not list it";
      const std::optional<XstatsRecord> record = ReadRecord(*table, object);
      ASSERT_TRUE(record.has_value()) << "no record read from TCA_OPTIONS";
      ExpectFieldsMatch(table->fields, *record, NumbersOf(listed.at(key).at("options")));
      for (const XstatsField& field : table->fields) {
        if (field.name == "qdisc_htb_direct_packets_total") {
          direct_packets += FieldValue(*record, field);
        }
      }
      kinds_checked.insert(object.kind);
    }
  }
  EXPECT_THAT(kinds_checked, ::testing::Contains("htb"));
  EXPECT_GT(direct_packets, 0) << "no htb qdisc of the captures sent direct packets";
}

TEST(KernelFixtureTest, ClassDumpsDecodeToTheClassesTcListedWithTheirRecords) {
  std::set<std::string> kinds_checked;
  std::set<std::string> class_kinds_checked;
  std::set<std::string> option_kinds_checked;
  for (const std::string& ns : Namespaces()) {
    for (const std::string& dev : ReadLinks(ns).devices) {
      const std::string name = "class-" + ns + "-" + dev;
      SCOPED_TRACE(name);
      std::map<std::string, tc::TcObject> decoded;
      for (tc::TcObject& object : DecodeDump(KernelData() / (name + ".bin"), RTM_NEWTCLASS)) {
        const std::string key = ClassKey(object);
        EXPECT_TRUE(decoded.emplace(key, std::move(object)).second) << "twice: " << key;
      }
      const std::map<std::string, Readings> listed = ParseClassText(KernelData() / (name + ".txt"));
      EXPECT_EQ(KeysOf(decoded), KeysOf(listed));
      for (const auto& [key, object] : decoded) {
        if (!listed.contains(key)) continue;
        SCOPED_TRACE(key);
        const Readings& tc_readings = listed.at(key);
        ExpectCounters(object, tc_readings, Shown::kIfPrinted);
        if (const DisciplineTable* class_table = TableFor(object.kind, ObjectKind::kClass)) {
          const std::optional<XstatsRecord> record = ReadRecord(*class_table, object);
          ASSERT_TRUE(record.has_value()) << "no class record read from TCA_XSTATS";
          ExpectFieldsMatch(class_table->fields, *record, tc_readings);
          class_kinds_checked.insert(object.kind);
        }
        if (const DisciplineTable* options_table =
                TableFor(object.kind, ObjectKind::kClass, RecordSource::kOptions)) {
          const std::optional<XstatsRecord> record = ReadRecord(*options_table, object);
          ASSERT_TRUE(record.has_value()) << "no record read from TCA_OPTIONS";
          ExpectFieldsMatch(options_table->fields, *record, tc_readings);
          option_kinds_checked.insert(object.kind);
        }
        const DisciplineTable* table = TableFor(object.kind, ObjectKind::kQdisc);
        if (table == nullptr) continue;
        const std::optional<XstatsRecord> record = ReadRecord(*table, object);
        if (kClassRecordKinds.contains(object.kind)) {
          ASSERT_TRUE(record.has_value()) << "no record read from TCA_XSTATS";
          ExpectFieldsMatch(table->fields, *record, tc_readings);
        } else {
          EXPECT_FALSE(record.has_value()) << "a class record read as the qdisc form";
        }
        kinds_checked.insert(object.kind);
      }
    }
  }
  EXPECT_THAT(kinds_checked, ::testing::IsSupersetOf({"htb", "hfsc", "fq_codel"}));
  EXPECT_THAT(class_kinds_checked,
              ::testing::IsSupersetOf({"htb", "hfsc", "fq_codel", "drr", "qfq"}));
  EXPECT_THAT(option_kinds_checked, ::testing::Contains("htb"));
}

shaperstat::testing::ReplyBytes CapturedReply(const fs::path& path) {
  const Bytes bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

// One captured filter dump, filter-<ns>-<dev>-<parent>.bin (the parent in eight
// hex digits), with tc's readings beside it: <base>.json and <base>.txt.
struct FilterDump {
  std::string dev;
  uint32_t ifindex = 0;
  uint32_t parent = 0;
  std::string base;  // the path without its extension
};

std::vector<FilterDump> FilterDumps(const fs::path& dir, const std::string& ns) {
  constexpr std::size_t kParentDigits = 8;
  std::vector<FilterDump> dumps;
  for (const auto& [index, dev] : ReadLinks(ns, dir).names) {
    const std::string prefix = "filter-" + ns + "-" + dev + "-";
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with(prefix) || !file.ends_with(".bin") ||
          file.size() != prefix.size() + kParentDigits + 4) {
        continue;
      }
      uint32_t parent = 0;
      const char* digits = file.data() + prefix.size();
      const auto [end, error] = std::from_chars(digits, digits + kParentDigits, parent, 16);
      if (error != std::errc() || end != digits + kParentDigits) continue;
      dumps.push_back({dev, index, parent, (dir / file.substr(0, file.size() - 4)).string()});
    }
  }
  std::sort(dumps.begin(), dumps.end(),
            [](const FilterDump& a, const FilterDump& b) { return a.base < b.base; });
  return dumps;
}

// One namespace of the fixtures as a kernel made of data: its links, and its
// captured dumps served as the kernel sent them: the qdisc dump, the class dump
// of each link where captured, and each filter dump (the parents without one
// listed no filter and answer with an empty dump).
shaperstat::testing::FakeNamespace FixtureNamespace(const std::string& ns,
                                                    const fs::path& dir = KernelData()) {
  const Links links = ReadLinks(ns, dir);
  shaperstat::testing::FakeNamespace host;
  for (const auto& [index, name] : links.names) {
    const bool loopback =
        std::find(links.devices.begin(), links.devices.end(), name) == links.devices.end();
    host.links.push_back(loopback ? shaperstat::testing::Loopback()
                                  : shaperstat::testing::Link(index, name));
    const fs::path classes = dir / ("class-" + ns + "-" + name + ".bin");
    if (!loopback && fs::exists(classes)) host.class_replies[index] = CapturedReply(classes);
  }
  host.qdisc_reply = CapturedReply(dir / ("qdisc-" + ns + ".bin"));
  for (const FilterDump& dump : FilterDumps(dir, ns)) {
    host.filter_replies[{dump.ifindex, dump.parent}] = CapturedReply(dump.base + ".bin");
  }
  return host;
}

// The class collector exports a class's counters where tc prints them, and
// only there: nothing for a class with an empty statistics nest (red), no byte
// or packet count for a flow class (fq_codel, cake).
TEST(KernelFixtureTest, ClassCountersAreExportedWhereTcPrintsThem) {
  // Metric -> tc's key. The backlog is written on the line of the queue length
  // (and rounded by tc from 1 Kb on), so its presence is the queue length's.
  const std::map<std::string, std::string> tc_key_of = {
      {"class_bytes_total", "bytes"},      {"class_packets_total", "packets"},
      {"class_drops_total", "drops"},      {"class_overlimits_total", "overlimits"},
      {"class_requeue_total", "requeues"}, {"class_qlen_total", "qlen"},
      {"class_backlog_total", "qlen"}};
  std::set<std::string> without_counts, without_any;
  for (const std::string& ns : Namespaces()) {
    SCOPED_TRACE(ns);
    const Links links = ReadLinks(ns);
    shaperstat::testing::FakeKernel kernel;
    kernel.namespaces = {{"default", FixtureNamespace(ns)}};
    Registry registry(kernel);
    registry.Register(NewClass());
    // tc's keys of the counters exported for each class, by "device kind handle parent".
    struct KeySink : metrics::SampleSink {
      explicit KeySink(const std::map<std::string, std::string>& tc_key_of)
          : tc_key_of(tc_key_of) {}
      void Push(metrics::Sample sample) override {
        const auto& v = sample.label_values;
        const auto key = tc_key_of.find(sample.desc->name);
        if (key != tc_key_of.end())
          keys[v[1] + " " + v[2] + " " + v[3] + " " + v[4]].insert(key->second);
      }
      const std::map<std::string, std::string>& tc_key_of;
      std::map<std::string, std::set<std::string>> keys;
    } sink(tc_key_of);
    shaperstat::testing::LogCapture quiet;
    registry.Collect(sink);

    for (const std::string& dev : links.devices) {
      const fs::path text = KernelData() / ("class-" + ns + "-" + dev + ".txt");
      for (const auto& [key, readings] : ParseClassText(text)) {
        SCOPED_TRACE(dev + " " + key);
        std::set<std::string> printed;
        for (const auto& [metric, tc_key] : tc_key_of) {
          if (readings.contains(tc_key)) printed.insert(tc_key);
        }
        EXPECT_EQ(sink.keys[dev + " " + key], printed);
        const std::string kind = key.substr(0, key.find(' '));
        if (!printed.contains("bytes")) without_counts.insert(kind);
        if (printed.empty()) without_any.insert(kind);
      }
    }
  }
  // (The sfq flows of these dumps had gone idle and are not listed.)
  EXPECT_THAT(without_counts, ::testing::IsSupersetOf({"fq_codel", "cake"}));
  EXPECT_THAT(without_any, ::testing::Contains("red"));
}

// With the flow classes switched off, the classes of sfq, fq_codel and cake
// are gone (their counters and their records), every other series of the
// scrape stays, and the links whose qdiscs are all flow qdiscs or classless
// ones are not even dumped.
TEST(KernelFixtureTest, FlowClassesSwitchOffLeavesOnlyTheFlowClassesOut) {
  struct Scrape {
    std::set<std::string> series;  // "family device kind handle"
    std::map<std::pair<std::string, uint32_t>, int> class_dumps;
  };
  const auto scrape = [](const std::string& ns, bool flow_classes) {
    shaperstat::testing::FakeKernel kernel;
    kernel.namespaces = {{"default", FixtureNamespace(ns)}};
    config::Selection chosen;
    chosen.Collectors["flow_classes"] = flow_classes;
    auto selection = MakeSelection(chosen);
    EXPECT_TRUE(selection.has_value());
    Registry registry(kernel, selection.value().filters);
    RegisterAll(registry, selection.value());
    struct SeriesSink : metrics::SampleSink {
      void Push(metrics::Sample sample) override {
        const auto& v = sample.label_values;
        if (v.size() == 5) series.insert(sample.desc->name + " " + v[1] + " " + v[2] + " " + v[3]);
      }
      std::set<std::string> series;
    } sink;
    shaperstat::testing::LogCapture quiet;
    registry.Collect(sink);
    return Scrape{std::move(sink.series), kernel.calls.classes};
  };
  std::set<std::string> flow_kinds_seen, undumped;
  for (const std::string& ns : Namespaces()) {
    SCOPED_TRACE(ns);
    const Scrape on = scrape(ns, true);
    const Scrape off = scrape(ns, false);
    std::set<std::string> expected;
    for (const std::string& series : on.series) {
      std::istringstream words(series);
      std::string family, device, kind;
      words >> family >> device >> kind;
      if (family.starts_with("class_") && ClassesOf(kind) == Classes::kFlows) {
        flow_kinds_seen.insert(kind);
        continue;
      }
      expected.insert(series);
    }
    EXPECT_EQ(off.series, expected);
    // A link left undumped held flow classes or none at all.
    const Links links = ReadLinks(ns);
    for (const auto& [link, dumps] : on.class_dumps) {
      if (off.class_dumps.contains(link)) continue;
      const std::string& name = links.names.at(link.second);
      undumped.insert(name);
      for (const std::string& series : expected) {
        EXPECT_FALSE(series.starts_with("class_") &&
                     series.find(" " + name + " ") != std::string::npos)
            << series;
      }
    }
  }
  EXPECT_THAT(undumped, ::testing::Contains("tc-cake"));
  EXPECT_THAT(flow_kinds_seen, ::testing::IsSupersetOf({"fq_codel", "cake"}));
}

// fq_codel sends per-flow classes whose record starts with type 1 and is as
// long as the qdisc form; only the type word tells them apart.
TEST(KernelFixtureTest, FqCodelClassRecordsAreNotReadAsTheQdiscForm) {
  const DisciplineTable* table = TableFor("fq_codel", ObjectKind::kQdisc);
  ASSERT_NE(table, nullptr);
  bool seen = false;
  for (const std::string& ns : Namespaces()) {
    for (const std::string& dev : ReadLinks(ns).devices) {
      const std::string name = "class-" + ns + "-" + dev;
      for (const tc::TcObject& object : DecodeDump(KernelData() / (name + ".bin"), RTM_NEWTCLASS)) {
        if (object.kind != "fq_codel") continue;
        SCOPED_TRACE(name + " " + ClassKey(object));
        ASSERT_TRUE(object.xstats.has_value());
        uint32_t type = 0;
        ASSERT_GE(object.xstats->size(), table->record_size);
        std::memcpy(&type, object.xstats->data(), sizeof(type));
        EXPECT_EQ(type, static_cast<uint32_t>(TCA_FQ_CODEL_XSTATS_CLASS));
        EXPECT_FALSE(ReadRecord(*table, object).has_value());
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen) << "the fixtures hold no fq_codel class";
}

// ------------------------------------------------ filters and actions

using OrderedJson = nlohmann::ordered_json;

// The folders of filter dumps: the qemu guest's (every kind the exporter
// describes) and a build machine's own (host: u32, bpf and mirred only, on a
// kernel that does not count u32's hits).
std::vector<fs::path> FilterFixtureFolders() { return {KernelData(), KernelData() / "host"}; }

// What tc's reading says a scrape holds: each series, "name{value,...}", with
// tc's number or the closed interval that tc's rounded printout stands for.
using Interval = std::pair<double, double>;
struct TcSeries {
  std::map<std::string, double> exact;
  std::map<std::string, Interval> within;
};

std::string Series(std::string_view name, const std::vector<std::string>& values) {
  std::string series = std::string(name) + "{";
  for (const std::string& value : values) series += value + ",";
  return series + "}";
}

std::vector<std::string> With(std::vector<std::string> values, std::vector<std::string> more) {
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

// A member of a JSON object; an empty list when the object has none.
const OrderedJson& MemberOf(const OrderedJson& object, const char* key) {
  static const OrderedJson kNone = OrderedJson::array();
  return object.contains(key) ? object.at(key) : kNone;
}

// The word after `label` in a bare text ("handle 0x10/0xff classid 1:20").
std::string WordAfter(const std::string& text, std::string_view label) {
  const std::vector<std::string> words = Words(text);
  const auto found = std::find(words.begin(), words.end(), label);
  return found != words.end() && found + 1 != words.end() ? *(found + 1) : std::string();
}

std::string TcFilterHandle(const std::string& kind, const OrderedJson& options) {
  if (kind == "u32") return options.at("fh").get<std::string>();
  if (options.contains("text")) return WordAfter(options.at("text"), "handle");
  // A number, or (basic, bpf) a string of hex digits, with "0x" or without.
  const OrderedJson& handle = options.at("handle");
  const uint64_t value = handle.is_number() ? handle.get<uint64_t>()
                                            : std::stoull(handle.get<std::string>(), nullptr, 16);
  return fmt::format("{:#x}", value);
}

std::string TcClassid(const OrderedJson& options) {
  if (options.contains("text")) return WordAfter(options.at("text"), "classid");
  for (const char* key : {"classid", "flowid"}) {
    if (options.contains(key)) return options.at(key).get<std::string>();
  }
  return {};
}

// The key name without the "#n" that RenameRepeatedKeys appended.
std::string_view BaseKey(std::string_view key) { return key.substr(0, key.find('#')); }

// "00110000/00ff0000 at 8": a u32 key of tc's JSON as its raw text writes it.
std::string U32KeyText(const OrderedJson& key) {
  return fmt::format("{:08x}/{:08x} at {}{}",
                     std::stoul(key.at("value").get<std::string>(), nullptr, 16),
                     std::stoul(key.at("mask").get<std::string>(), nullptr, 16),
                     key.at("offmask").get<std::string>(), key.at("off").get<int>());
}

std::string TcMatch(const std::string& kind, const std::string& handle,
                    const OrderedJson& options) {
  std::vector<std::string> words;
  if (kind == "u32") {
    for (const auto& [key, value] : options.items()) {
      if (BaseKey(key) == "match") words.push_back("match " + U32KeyText(value));
    }
  } else if (kind == "flower") {
    for (const auto& [key, value] : MemberOf(options, "keys").items()) {
      words.push_back(key + " " + (value.is_string() ? value.get<std::string>() : value.dump()));
    }
  } else if (kind == "bpf") {
    words.push_back(options.value("bpf_name", ""));
  } else if (kind == "fw") {
    words.push_back("mark " + handle);
  }
  std::string match;
  for (const std::string& word : words) match += (match.empty() ? "" : " ") + word;
  return match;
}

// u32's counters where the kernel keeps them: "rule_hit" and the first
// "success" for the node, then a "success" after each "match" for its key.
void AddU32Hits(const std::vector<std::string>& labels, const OrderedJson& options,
                TcSeries& series) {
  if (!options.contains("rule_hit")) return;
  series.exact[Series("filter_u32_lookups_total", labels)] = options.at("rule_hit").get<double>();
  series.exact[Series("filter_u32_matches_total", labels)] = options.at("success").get<double>();
  std::optional<std::string> key;
  std::size_t index = 0;
  for (const auto& [name, value] : options.items()) {
    if (BaseKey(name) == "match") {
      key = U32KeyText(value);
    } else if (BaseKey(name) == "success" && key) {
      series.exact[Series("filter_u32_key_matches_total",
                          With(labels, {std::to_string(index++), *key}))] = value.get<double>();
      key.reset();
    }
  }
}

// A policer's settings as tc's text prints them (iproute2 6.1 leaves them out
// of its JSON), by the policer's index: rates in bits per second ("1Mbit"),
// sizes in bytes ("10Kb"), each as the interval of bytes (per second) that tc's
// rounding leaves.
using PolicerSettings = std::map<std::string, Interval>;  // by metric

// tc prints a rate in the largest unit that divides it, or truncated once it
// reaches a thousand of the smaller unit.
std::optional<Interval> RateInterval(std::string_view word) {
  const auto rate = RateBits(word);
  if (!rate) return std::nullopt;
  const auto [bits, scale] = *rate;
  return Interval{std::floor(bits / 8), std::ceil((bits + scale - 1) / 8)};
}

std::optional<Interval> SizeInterval(std::string_view word) {
  // tc rounds a size to Kb within 16 bytes, to Mb within 1 Kb.
  constexpr std::tuple<std::string_view, double, double> kUnits[] = {
      {"b", 1, 0}, {"Kb", 1024, 15}, {"Mb", 1024 * 1024, 1023}};
  const auto split = SplitUnit(word);
  if (!split) return std::nullopt;
  const auto [value, unit] = *split;
  for (const auto& [name, scale, slack] : kUnits) {
    if (unit == name) return Interval{value * scale - slack, value * scale + slack};
  }
  return std::nullopt;
}

std::map<uint32_t, PolicerSettings> PolicersOf(const std::string& text_path) {
  struct Setting {
    std::string_view label;
    std::string_view metric;
    std::optional<Interval> (*read)(std::string_view word);
  };
  constexpr Setting kSettings[] = {
      {"rate", "action_police_rate_bytes_per_second", &RateInterval},
      {"peakrate", "action_police_peakrate_bytes_per_second", &RateInterval},
      {"burst", "action_police_burst_bytes", &SizeInterval},
      {"mtu", "action_police_mtu_bytes", &SizeInterval},
  };
  std::map<uint32_t, PolicerSettings> policers;
  std::istringstream lines(ReadText(text_path));
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = Words(line);
    const auto police = std::find(words.begin(), words.end(), "police");
    if (police == words.end() || police + 1 == words.end()) continue;
    PolicerSettings& settings = policers[std::stoul(*(police + 1), nullptr, 16)];
    // No peak rate printed: none set.
    settings["action_police_peakrate_bytes_per_second"] = {0, 0};
    for (auto word = police + 2; word + 1 < words.end(); ++word) {
      for (const Setting& setting : kSettings) {
        if (*word != setting.label) continue;
        const auto interval = setting.read(*(word + 1));
        EXPECT_TRUE(interval.has_value()) << line;
        if (interval) settings[std::string(setting.metric)] = *interval;
      }
    }
  }
  return policers;
}

void AddActions(const std::vector<std::string>& labels, const OrderedJson& options,
                const std::map<uint32_t, PolicerSettings>& policers, TcSeries& series,
                std::set<std::string>& kinds) {
  constexpr std::pair<std::string_view, std::string_view> kCounters[] = {
      {"action_packets_total", "packets"},
      {"action_bytes_total", "bytes"},
      {"action_drops_total", "drops"},
      {"action_overlimits_total", "overlimits"},
      {"action_police_rate_packets_per_second", "pkts_rate"},
      {"action_police_burst_packets", "pkts_burst"}};
  for (const OrderedJson& action : MemberOf(options, "actions")) {
    const auto kind = action.at("kind").get<std::string>();
    const auto index = action.at("index").get<uint32_t>();
    const std::vector<std::string> action_labels = With(labels, {kind, std::to_string(index)});
    const OrderedJson& stats = action.at("stats");
    for (const auto& [metric, key] : kCounters) {
      const OrderedJson& holder = stats.contains(key) ? stats : action;
      if (holder.contains(key)) {
        series.exact[Series(metric, action_labels)] = holder.at(key).get<double>();
      }
    }
    if (kind == "police") {
      EXPECT_TRUE(policers.contains(index)) << "tc's text prints no policer " << index;
      if (policers.contains(index)) {
        for (const auto& [metric, interval] : policers.at(index)) {
          series.within[Series(metric, action_labels)] = interval;
        }
      }
    }
    kinds.insert(kind);
  }
}

// What tc listed on one parent: filter_info of each filter (its class, the
// device its first redirecting or mirroring action names, its match), u32's
// counters, and each action's counters and a policer's settings.
struct Coverage {
  std::set<std::string> filter_kinds, action_kinds;
  int u32_key_counts = 0;
};

void AddTcFilters(const std::string& ns, const FilterDump& dump, TcSeries& series,
                  Coverage& coverage) {
  const auto listed = ParseTcJson<OrderedJson>(dump.base + ".json");
  const auto policers = PolicersOf(dump.base + ".txt");
  for (const OrderedJson& entry : listed) {
    if (!entry.contains("options")) continue;  // the entry of a priority
    const OrderedJson& options = entry.at("options");
    const auto kind = entry.at("kind").get<std::string>();
    const std::string handle = TcFilterHandle(kind, options);
    // u32's hash tables ("800:") are entries of its dump, no filters.
    if (kind == "u32" && handle.ends_with(":")) continue;
    const std::vector<std::string> labels = {ns,
                                             dump.dev,
                                             entry.value("parent", tc::FormatHandle(dump.parent)),
                                             std::to_string(entry.at("chain").get<uint32_t>()),
                                             std::to_string(entry.at("pref").get<uint32_t>()),
                                             kind,
                                             handle};
    std::string target;
    for (const OrderedJson& action : MemberOf(options, "actions")) {
      if (target.empty()) target = action.value("to_dev", "");
    }
    series.exact[Series("filter_info", With(labels, {TcClassid(options), target,
                                                     TcMatch(kind, handle, options)}))] = 1;
    if (kind == "u32") AddU32Hits(labels, options, series);
    AddActions(labels, options, policers, series, coverage.action_kinds);
    coverage.filter_kinds.insert(kind);
  }
}

// The filter_* and action_* series of one scrape of a namespace of the
// fixtures, with filters and actions switched on.
std::map<std::string, double> ScrapeFilters(const fs::path& dir, const std::string& ns) {
  shaperstat::testing::FakeKernel kernel;
  kernel.namespaces = {{ns, FixtureNamespace(ns, dir)}};
  config::Selection chosen;
  chosen.Collectors = {{"filters", true}, {"actions", true}};
  const auto selection = MakeSelection(chosen);
  EXPECT_TRUE(selection.has_value());
  if (!selection) return {};
  Registry registry(kernel, selection.value().filters);
  RegisterAll(registry, selection.value());
  shaperstat::testing::VectorSink sink;
  shaperstat::testing::LogCapture quiet;
  registry.Collect(sink);
  std::map<std::string, double> scraped;
  for (const metrics::Sample& sample : sink.samples) {
    const std::string& name = sample.desc->name;
    if (!name.starts_with("filter_") && !name.starts_with("action_")) continue;
    scraped[Series(name, sample.label_values.values())] = sample.value;
  }
  return scraped;
}

// Every message of each filter dump decodes, and tc listed one entry for each
// (the entry of a priority, u32's hash tables and its nodes included).
TEST(KernelFixtureTest, FilterDumpsDecodeToAsManyEntriesAsTcListed) {
  std::size_t dumps = 0;
  for (const fs::path& dir : FilterFixtureFolders()) {
    for (const std::string& ns : Namespaces(dir)) {
      for (const FilterDump& dump : FilterDumps(dir, ns)) {
        SCOPED_TRACE(dump.base);
        const auto listed = ParseTcJson<OrderedJson>(dump.base + ".json");
        EXPECT_EQ(DecodeDump(dump.base + ".bin", RTM_NEWTFILTER).size(), listed.size());
        ++dumps;
      }
    }
  }
  EXPECT_GT(dumps, 0u) << "no filter dumps in the fixtures";
}

// A scrape of the captured filter dumps holds the filters and actions tc
// listed, and only those, each with tc's values.
TEST(KernelFixtureTest, FilterDumpsScrapeToTheFiltersAndActionsTcListed) {
  Coverage coverage;
  for (const fs::path& dir : FilterFixtureFolders()) {
    for (const std::string& ns : Namespaces(dir)) {
      SCOPED_TRACE((dir / ns).string());
      TcSeries expected;
      for (const FilterDump& dump : FilterDumps(dir, ns))
        AddTcFilters(ns, dump, expected, coverage);
      const std::map<std::string, double> scraped = ScrapeFilters(dir, ns);
      std::set<std::string> expected_series = KeysOf(expected.exact);
      const std::set<std::string> within = KeysOf(expected.within);
      expected_series.insert(within.begin(), within.end());
      EXPECT_EQ(KeysOf(scraped), expected_series);
      for (const auto& [series, value] : scraped) {
        SCOPED_TRACE(series);
        if (expected.exact.contains(series)) {
          EXPECT_EQ(value, expected.exact.at(series));
        }
        if (!expected.within.contains(series)) continue;
        EXPECT_GE(value, expected.within.at(series).first);
        EXPECT_LE(value, expected.within.at(series).second);
      }
      for (const auto& [series, value] : expected.exact) {
        if (series.starts_with("filter_u32_key_matches_total")) ++coverage.u32_key_counts;
      }
    }
  }
  EXPECT_THAT(coverage.filter_kinds,
              ::testing::IsSupersetOf({"u32", "bpf", "flower", "fw", "matchall", "basic"}));
  EXPECT_THAT(coverage.action_kinds,
              ::testing::IsSupersetOf({"mirred", "police", "gact", "skbedit"}));
  EXPECT_GT(coverage.u32_key_counts, 0) << "no u32 key counted its hits";
}

// Where a message can be cut: inside its tcmsg header or inside one of its
// attributes (all of these must be refused), or at the start of an attribute
// (a shorter message that is still valid).
struct Cuts {
  std::vector<std::size_t> inside;
  std::vector<std::size_t> between;
};

Cuts CutsOf(const Bytes& message) {
  const std::size_t header_end = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(tcmsg));
  std::vector<std::pair<std::size_t, std::size_t>> spans = {{NLMSG_HDRLEN, header_end}};
  const auto attributes = AttributeSpans(message);
  spans.insert(spans.end(), attributes.begin(), attributes.end());
  Cuts cuts;
  for (const auto& [start, end] : spans) {
    for (std::size_t length = start + 1; length < end; ++length) cuts.inside.push_back(length);
    if (start >= header_end) cuts.between.push_back(start);
  }
  return cuts;
}

// The captured qdisc dumps and filter dumps.
std::vector<fs::path> QdiscAndFilterDumps() {
  std::vector<fs::path> paths;
  for (const std::string& ns : Namespaces()) {
    paths.push_back(KernelData() / ("qdisc-" + ns + ".bin"));
  }
  for (const fs::path& dir : FilterFixtureFolders()) {
    for (const std::string& ns : Namespaces(dir)) {
      for (const FilterDump& dump : FilterDumps(dir, ns)) paths.push_back(dump.base + ".bin");
    }
  }
  return paths;
}

// Every real qdisc and filter message cut at `keep` lengths, each copy a buffer
// of exactly its length, its header saying so.
void ExpectCutsRefused(bool (*keep)(std::size_t length)) {
  for (const fs::path& path : QdiscAndFilterDumps()) {
    const Dump dump = SplitDump(ReadBytes(path));
    ASSERT_FALSE(dump.messages.empty());
    for (std::size_t i = 0; i < dump.messages.size(); ++i) {
      SCOPED_TRACE(path.filename().string() + " message " + std::to_string(i));
      const Cuts cuts = CutsOf(dump.messages[i]);
      for (std::size_t length : cuts.inside) {
        if (!keep(length)) continue;
        const Bytes cut = Truncated(dump.messages[i], length);
        EXPECT_FALSE(tc::DecodeTcObject(Header(cut)).has_value()) << "cut at " << length;
      }
      for (std::size_t length : cuts.between) {
        if (!keep(length)) continue;
        const Bytes cut = Truncated(dump.messages[i], length);
        EXPECT_TRUE(tc::DecodeTcObject(Header(cut)).has_value()) << "cut at " << length;
      }
    }
  }
}

// Every namespace of the fixtures read in one scrape by every collector, as the
// text exposition: it must stay as recorded in tests/data/scrape/fixtures.prom
// (the figures of the scrape's health, which differ from run to run, and the
// build information left out). A change of the collectors' structure must
// leave it byte for byte; a change that means to alter it rewrites the file
// with SHAPERSTAT_WRITE_SCRAPE=1 and shows the difference in its commit.
TEST(KernelFixtureTest, ScrapeOfTheFixturesStaysAsRecorded) {
  shaperstat::testing::FakeKernel kernel;
  // The kernel lists the program's own namespace last.
  std::vector<std::string> names = Namespaces();
  std::stable_partition(names.begin(), names.end(), [](const auto& ns) { return ns != "default"; });
  for (const std::string& ns : names) kernel.namespaces.emplace_back(ns, FixtureNamespace(ns));
  const auto selection = MakeSelection({});
  ASSERT_TRUE(selection.has_value());
  Registry registry(kernel, selection.value().filters);
  RegisterAll(registry, selection.value());
  metrics::Registry exposition;
  ASSERT_TRUE(exposition.Register(
      std::shared_ptr<metrics::Collector>(std::shared_ptr<metrics::Collector>(), &registry)));
  shaperstat::testing::LogCapture quiet;
  const auto families = exposition.Gather();
  ASSERT_TRUE(families.has_value()) << families.error().message;
  std::string text;
  metrics::AppendText(text, families.value());
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("_duration_seconds") != std::string::npos ||
        line.find("exporter_build_info") != std::string::npos) {
      continue;
    }
    kept += line + "\n";
  }
  const fs::path recorded = fs::path(SHAPERSTAT_TEST_DATA) / "scrape" / "fixtures.prom";
  if (std::getenv("SHAPERSTAT_WRITE_SCRAPE") != nullptr) {
    fs::create_directories(recorded.parent_path());
    std::ofstream(recorded, std::ios::binary) << kept;
  }
  EXPECT_EQ(kept, ReadText(recorded));
}

// A message whose length says it ends inside an attribute.
TEST(KernelFixtureTest, QdiscAndFilterMessagesCutInsideAnAttributeAreRefused) {
  ExpectCutsRefused([](std::size_t length) { return length % NLMSG_ALIGNTO == 0; });
}

// The same at lengths that are no multiple of four: the decoder must stop at
// the message's length, not at the length rounded up to the alignment.
TEST(KernelFixtureTest, QdiscAndFilterMessagesCutAtAnUnalignedLengthAreRefused) {
  ExpectCutsRefused([](std::size_t length) { return length % NLMSG_ALIGNTO != 0; });
}

}  // namespace
}  // namespace shaperstat::collectors
