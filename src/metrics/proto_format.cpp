#include "metrics/proto_format.hpp"

#include <bit>
#include <cstdint>

#include "metrics/buffer_writer.hpp"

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

// The most bytes a varint takes.
constexpr size_t kMaxVarintSize = 10;

void PutVarint(BufferWriter& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.Put(static_cast<char>((value & 0x7F) | 0x80));
  out.Put(static_cast<char>(value));
}

void PutLengthKey(BufferWriter& out, uint8_t key, size_t size) {
  out.Put(static_cast<char>(key));
  PutVarint(out, size);
}

void PutStringField(BufferWriter& out, uint8_t key, std::string_view text) {
  PutLengthKey(out, key, text.size());
  out.Put(text);
}

void PutDouble(BufferWriter& out, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out.Put(static_cast<char>(bits & 0xFF));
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

void PutMetric(BufferWriter& out, const Desc& desc, const Sample& sample) {
  const size_t size = MetricSize(desc, sample);
  out.Reserve(1 + kMaxVarintSize + size);
  PutLengthKey(out, kFamilyMetric, size);
  for (size_t i = 0; i < sample.label_values.size(); ++i) {
    const std::string& name = desc.label_names[i];
    const std::string& value = sample.label_values[i];
    PutLengthKey(out, kMetricLabel, LabelPairSize(name, value));
    PutStringField(out, kPairName, name);
    PutStringField(out, kPairValue, value);
  }
  const bool counter = desc.type == MetricType::kCounter;
  PutLengthKey(out, counter ? kMetricCounter : kMetricGauge, kValueMessageSize);
  out.Put(static_cast<char>(kValue));
  PutDouble(out, sample.value);
}

void PutFamily(BufferWriter& out, const MetricFamily& family, size_t size) {
  const Desc& desc = *family.desc;
  out.Reserve(kMaxVarintSize + FieldSize(desc.name.size()) + FieldSize(desc.help.size()) + 2);
  PutVarint(out, size);
  PutStringField(out, kFamilyName, desc.name);
  PutStringField(out, kFamilyHelp, desc.help);
  out.Put(static_cast<char>(kFamilyType));
  out.Put(static_cast<char>(desc.type == MetricType::kCounter ? kProtoCounter : kProtoGauge));
  for (const Sample& sample : family.samples) PutMetric(out, desc, sample);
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
  BufferWriter writer(out, total);
  for (size_t i = 0; i < families.size(); ++i) PutFamily(writer, families[i], sizes[i]);
}

}  // namespace shaperstat::metrics
