// HTB classes: their configuration, from the options the kernel sends with
// every htb class: struct tc_htb_opt in TCA_HTB_PARMS, and the 64-bit rate and
// ceil (TCA_HTB_RATE64, TCA_HTB_CEIL64) for a class whose rate or ceil does not
// fit the 32 bits of its tc_ratespec. The record assembled here holds the
// rates and the two bucket sizes in bytes.

#include <linux/pkt_sched.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "collectors/disciplines/tables.hpp"

namespace shaperstat::collectors::disciplines {
namespace {

struct HtbClassConfig {
  uint64_t rate;  // bytes per second
  uint64_t ceil;
  uint64_t burst;  // bytes
  uint64_t cburst;
};

constexpr XstatsField kFields[] = {
    {"classHtbRate", "class_htb_rate_bytes_per_second",
     "rate of struct tc_htb_opt (TCA_HTB_RATE64 where sent): the rate guaranteed to the class",
     offsetof(HtbClassConfig, rate), FieldType::kU64},
    {"classHtbCeil", "class_htb_ceil_bytes_per_second",
     "ceil of struct tc_htb_opt (TCA_HTB_CEIL64 where sent): the most the class may send, "
     "borrowing included",
     offsetof(HtbClassConfig, ceil), FieldType::kU64},
    {"classHtbBurst", "class_htb_burst_bytes",
     "buffer of struct tc_htb_opt as bytes at the rate: the size of the rate bucket",
     offsetof(HtbClassConfig, burst), FieldType::kU64},
    {"classHtbCburst", "class_htb_cburst_bytes",
     "cbuffer of struct tc_htb_opt as bytes at the ceil: the size of the ceil bucket",
     offsetof(HtbClassConfig, cburst), FieldType::kU64},
};
static_assert(FieldsFit(kFields, sizeof(HtbClassConfig)));

// A bucket's size in bytes, as tc prints it: the kernel keeps the bucket as
// the time to send it at the rate, in psched ticks of 64 ns; tc turns the
// ticks into whole microseconds, then into bytes at the rate, dropping the
// fraction of a byte.
uint64_t BucketBytes(uint64_t rate, uint32_t ticks) {
  constexpr uint64_t kNanosecondsPerTick = 64;
  const uint64_t microseconds = uint64_t{ticks} * kNanosecondsPerTick / 1000;
  return static_cast<uint64_t>(static_cast<double>(rate) * static_cast<double>(microseconds) / 1e6);
}

// The 64-bit rate that replaces a 32-bit one, where the kernel sent it.
bool ReadRate64(const tc::AttributePayload& attribute, uint64_t& rate) {
  if (!attribute) return true;
  if (attribute->size() < sizeof(rate)) return false;
  std::memcpy(&rate, attribute->data(), sizeof(rate));
  return true;
}

std::optional<XstatsRecord> ReadHtbClassOptions(const DisciplineTable& table,
                                                const tc::TcObject& object) {
  const auto options = OptionsOf<TCA_HTB_CEIL64 + 1>(object);
  if (!options) return std::nullopt;
  const tc::AttributePayload& parms = (*options)[TCA_HTB_PARMS];
  if (!parms || parms->size() < sizeof(tc_htb_opt)) return std::nullopt;
  tc_htb_opt opt{};
  std::memcpy(&opt, parms->data(), sizeof(opt));
  HtbClassConfig config{opt.rate.rate, opt.ceil.rate, 0, 0};
  if (!ReadRate64((*options)[TCA_HTB_RATE64], config.rate) ||
      !ReadRate64((*options)[TCA_HTB_CEIL64], config.ceil)) {
    return std::nullopt;
  }
  config.burst = BucketBytes(config.rate, opt.buffer);
  config.cburst = BucketBytes(config.ceil, opt.cbuffer);
  return RecordOf({reinterpret_cast<const uint8_t*>(&config), sizeof(config)}, table.record_size);
}

}  // namespace

const DisciplineTable kClassHtbOptions{"ClassHtbOptions",     "htb",   sizeof(HtbClassConfig),
                                       &ReadHtbClassOptions,  kFields, ObjectKind::kClass,
                                       RecordSource::kOptions};

}  // namespace shaperstat::collectors::disciplines
