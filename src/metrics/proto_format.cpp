#include "metrics/proto_format.hpp"

#include <bit>
#include <cstdint>

namespace shaperstat::metrics {
namespace {

// Field keys (field number << 3 | wire type) of the messages written here.
enum Key : uint8_t {
  kFamilyName = 0x0A,     // MetricFamily.name = 1, length-delimited
  kFamilyHelp = 0x12,     // MetricFamily.help = 2, length-delimited
  kFamilyType = 0x18,     // MetricFamily.type = 3, varint
  kFamilyMetric = 0x22,   // MetricFamily.metric = 4, length-delimited
  kMetricLabel = 0x0A,    // Metric.label = 1, length-delimited
  kMetricGauge = 0x12,    // Metric.gauge = 2, length-delimited
  kMetricCounter = 0x1A,  // Metric.counter = 3, length-delimited
  kPairName = 0x0A,       // LabelPair.name = 1, length-delimited
  kPairValue = 0x12,      // LabelPair.value = 2, length-delimited
  kValue = 0x09,          // Gauge.value / Counter.value = 1, 64-bit
};

// MetricType enum values of io.prometheus.client.
constexpr uint8_t kProtoCounter = 0;
constexpr uint8_t kProtoGauge = 1;

// Gauge or Counter message: key of its value and the eight bytes of the double.
constexpr size_t kValueMessageSize = 1 + 8;

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Size of a length-delimited field with `size` bytes of content, key included.
size_t FieldSize(size_t size) { return 1 + VarintSize(size) + size; }

void AppendVarint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
  out += static_cast<char>(value);
}

void AppendLengthKey(std::string& out, uint8_t key, size_t size) {
  out += static_cast<char>(key);
  AppendVarint(out, size);
}

void AppendStringField(std::string& out, uint8_t key, std::string_view text) {
  AppendLengthKey(out, key, text.size());
  out.append(text);
}

void AppendDouble(std::string& out, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out += static_cast<char>(bits & 0xFF);
}

size_t LabelPairSize(std::string_view name, std::string_view value) {
  return FieldSize(name.size()) + FieldSize(value.size());
}

size_t MetricSize(const Desc& desc, const Sample& sample) {
  size_t size = FieldSize(kValueMessageSize);
  for (size_t i = 0; i < sample.label_values.size(); ++i) {
    size += FieldSize(LabelPairSize(desc.label_names[i], sample.label_values[i]));
  }
  return size;
}

size_t FamilySize(const MetricFamily& family) {
  const Desc& desc = *family.desc;
  size_t size = FieldSize(desc.name.size()) + FieldSize(desc.help.size()) + 2;
  for (const Sample& sample : family.samples) size += FieldSize(MetricSize(desc, sample));
  return size;
}

void AppendMetric(std::string& out, const Desc& desc, const Sample& sample) {
  AppendLengthKey(out, kFamilyMetric, MetricSize(desc, sample));
  for (size_t i = 0; i < sample.label_values.size(); ++i) {
    const std::string& name = desc.label_names[i];
    const std::string& value = sample.label_values[i];
    AppendLengthKey(out, kMetricLabel, LabelPairSize(name, value));
    AppendStringField(out, kPairName, name);
    AppendStringField(out, kPairValue, value);
  }
  const bool counter = desc.type == MetricType::kCounter;
  AppendLengthKey(out, counter ? kMetricCounter : kMetricGauge, kValueMessageSize);
  out += static_cast<char>(kValue);
  AppendDouble(out, sample.value);
}

void AppendFamily(std::string& out, const MetricFamily& family, size_t size) {
  const Desc& desc = *family.desc;
  AppendVarint(out, size);
  AppendStringField(out, kFamilyName, desc.name);
  AppendStringField(out, kFamilyHelp, desc.help);
  out += static_cast<char>(kFamilyType);
  out += static_cast<char>(desc.type == MetricType::kCounter ? kProtoCounter : kProtoGauge);
  for (const Sample& sample : family.samples) AppendMetric(out, desc, sample);
}

}  // namespace

void AppendDelimitedProto(std::string& out, const std::vector<MetricFamily>& families) {
  std::vector<size_t> sizes;
  sizes.reserve(families.size());
  size_t total = 0;
  for (const MetricFamily& family : families) {
    sizes.push_back(FamilySize(family));
    total += VarintSize(sizes.back()) + sizes.back();
  }
  out.reserve(out.size() + total);
  for (size_t i = 0; i < families.size(); ++i) AppendFamily(out, families[i], sizes[i]);
}

}  // namespace shaperstat::metrics
