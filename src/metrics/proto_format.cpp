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

// Writes the varint at `out` (room for kMaxVarintSize bytes); returns its end.
char* EncodeVarint(char* out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>((value & 0x7F) | 0x80);
  *out++ = static_cast<char>(value);
  return out;
}

void AppendVarint(std::string& out, uint64_t value) {
  char room[kMaxVarintSize];
  out.append(room, EncodeVarint(room, value));
}

void PutVarint(BufferWriter& out, uint64_t value) {
  out.Advance(static_cast<size_t>(EncodeVarint(out.cursor(), value) - out.cursor()));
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

// The bytes of a family's metric messages that depend only on its descriptor:
// for each label name, the LabelPair up to the value's length; after the
// labels, the key and length of the Gauge or Counter and the key of its value.
// A metric message is these with the label values' lengths and bytes between
// them, then the eight bytes of the value.
class MetricFrame {
 public:
  explicit MetricFrame(const Desc& desc) {
    for (const std::string& name : desc.label_names) {
      std::string head(1, static_cast<char>(kPairName));
      AppendVarint(head, name.size());
      head += name;
      head += static_cast<char>(kPairValue);
      label_heads_.push_back(std::move(head));
    }
    const bool counter = desc.type == MetricType::kCounter;
    value_head_ = {static_cast<char>(counter ? kMetricCounter : kMetricGauge),
                   static_cast<char>(kValueMessageSize), static_cast<char>(kValue)};
  }

  // The size of the sample's Metric message.
  size_t Size(const Sample& sample) const {
    size_t size = value_head_.size() + sizeof(double);
    for (size_t i = 0; i < sample.label_values.size(); ++i) {
      size += FieldSize(PairSize(i, sample.label_values[i]));
    }
    return size;
  }

  // Writes the Metric field: its key, its size (from Size) and the message.
  void Put(BufferWriter& out, const Sample& sample, size_t size) const {
    out.Reserve(1 + kMaxVarintSize + size);
    PutLengthKey(out, kFamilyMetric, size);
    for (size_t i = 0; i < sample.label_values.size(); ++i) {
      const std::string& value = sample.label_values[i];
      PutLengthKey(out, kMetricLabel, PairSize(i, value));
      out.Put(label_heads_[i]);
      PutVarint(out, value.size());
      out.Put(value);
    }
    out.Put(value_head_);
    PutDouble(out, sample.value);
  }

 private:
  size_t PairSize(size_t label, std::string_view value) const {
    return label_heads_[label].size() + VarintSize(value.size()) + value.size();
  }

  std::vector<std::string> label_heads_;
  std::string value_head_;
};

// The family's message size, and the size of each of its Metric messages.
size_t FamilySize(const MetricFamily& family, const MetricFrame& frame,
                  std::vector<size_t>& metric_sizes) {
  const Desc& desc = *family.desc;
  size_t size = FieldSize(desc.name.size()) + FieldSize(desc.help.size()) + 2;
  for (const Sample& sample : family.samples) {
    metric_sizes.push_back(frame.Size(sample));
    size += FieldSize(metric_sizes.back());
  }
  return size;
}

void PutFamilyHead(BufferWriter& out, const Desc& desc, size_t size) {
  out.Reserve(kMaxVarintSize + FieldSize(desc.name.size()) + FieldSize(desc.help.size()) + 2);
  PutVarint(out, size);
  PutStringField(out, kFamilyName, desc.name);
  PutStringField(out, kFamilyHelp, desc.help);
  out.Put(static_cast<char>(kFamilyType));
  out.Put(static_cast<char>(desc.type == MetricType::kCounter ? kProtoCounter : kProtoGauge));
}

// The frames and message sizes of all families, worked out before any is written.
struct Layout {
  std::vector<MetricFrame> frames;
  std::vector<size_t> family_sizes;
  std::vector<size_t> metric_sizes;  // of every family's metrics, in order
  size_t total = 0;

  explicit Layout(const std::vector<MetricFamily>& families) {
    for (const MetricFamily& family : families) {
      frames.emplace_back(*family.desc);
      family_sizes.push_back(FamilySize(family, frames.back(), metric_sizes));
      total += VarintSize(family_sizes.back()) + family_sizes.back();
    }
  }
};

void PutFamilies(BufferWriter& writer, const std::vector<MetricFamily>& families,
                 const Layout& layout) {
  const auto& frames = layout.frames;
  const auto& family_sizes = layout.family_sizes;
  auto metric_size = layout.metric_sizes.begin();
  for (size_t i = 0; i < families.size(); ++i) {
    if (writer.stopped()) return;
    PutFamilyHead(writer, *families[i].desc, family_sizes[i]);
    for (const Sample& sample : families[i].samples) frames[i].Put(writer, sample, *metric_size++);
  }
}

}  // namespace

void AppendDelimitedProto(std::string& out, const std::vector<MetricFamily>& families) {
  const Layout layout(families);
  BufferWriter writer(out, layout.total);
  PutFamilies(writer, families, layout);
}

void WriteDelimitedProto(BufferWriter& writer, const std::vector<MetricFamily>& families) {
  PutFamilies(writer, families, Layout(families));
}

}  // namespace shaperstat::metrics
