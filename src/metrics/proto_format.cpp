#include "metrics/proto_format.hpp"

#include <bit>
#include <cstdint>

#include "metrics/buffer_writer.hpp"
#include "metrics/label_blocks.hpp"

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
// What comes between a Metric's labels and the bytes of its value: the key and
// length of its Gauge or Counter, and the key of the value.
constexpr size_t kValueHeadSize = 3;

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

// Writes the double's bits little-endian, formed apart from the buffer and
// copied in at once.
void PutDouble(BufferWriter& out, double value) {
  char bytes[sizeof(double)];
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (char& byte : bytes) {
    byte = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  out.Put(std::string_view(bytes, sizeof bytes));
}

// Writes the head of each sample's Metric field: its key and length, then its
// LabelPair fields. With the value head and the eight bytes of the value after
// it, the head makes the field whole.
class MetricHeadFrame {
 public:
  explicit MetricHeadFrame(const std::vector<std::string>& label_names) {
    for (const std::string& name : label_names) {
      std::string head(1, static_cast<char>(kPairName));
      AppendVarint(head, name.size());
      head += name;
      head += static_cast<char>(kPairValue);
      pair_heads_.push_back(std::move(head));
    }
  }

  void Put(BufferWriter& out, const LabelValues& labels) const {
    size_t size = kValueHeadSize + sizeof(double);
    for (size_t i = 0; i < labels.size(); ++i) size += FieldSize(PairSize(i, labels[i]));
    out.Reserve(1 + kMaxVarintSize + size);
    PutLengthKey(out, kFamilyMetric, size);
    for (size_t i = 0; i < labels.size(); ++i) {
      const std::string& value = labels[i];
      PutLengthKey(out, kMetricLabel, PairSize(i, value));
      out.Put(pair_heads_[i]);
      PutVarint(out, value.size());
      out.Put(value);
    }
  }

 private:
  size_t PairSize(size_t label, std::string_view value) const {
    return pair_heads_[label].size() + VarintSize(value.size()) + value.size();
  }

  std::vector<std::string> pair_heads_;  // per label name, a LabelPair up to the value's length
};

MetricHeadFrame MakeMetricHeadFrame(const std::vector<std::string>& label_names) {
  return MetricHeadFrame(label_names);
}

// The family's message size; `heads` are its samples' Metric heads.
size_t FamilySize(const Desc& desc, const LabelBlocks& heads) {
  const size_t metrics = heads.bytes() + heads.size() * (kValueHeadSize + sizeof(double));
  return FieldSize(desc.name.size()) + FieldSize(desc.help.size()) + 2 + metrics;
}

void PutFamilyHead(BufferWriter& out, const Desc& desc, size_t size) {
  out.Reserve(kMaxVarintSize + FieldSize(desc.name.size()) + FieldSize(desc.help.size()) + 2);
  PutVarint(out, size);
  PutStringField(out, kFamilyName, desc.name);
  PutStringField(out, kFamilyHelp, desc.help);
  out.Put(static_cast<char>(kFamilyType));
  out.Put(static_cast<char>(desc.type == MetricType::kCounter ? kProtoCounter : kProtoGauge));
}

void PutMetrics(BufferWriter& out, const MetricFamily& family, const LabelBlocks& heads) {
  const bool counter = family.desc->type == MetricType::kCounter;
  const char value_head[kValueHeadSize] = {
      static_cast<char>(counter ? kMetricCounter : kMetricGauge),
      static_cast<char>(kValueMessageSize), static_cast<char>(kValue)};
  for (size_t i = 0; i < family.samples.size(); ++i) {
    const std::string_view head = heads[i];
    out.Reserve(head.size() + kValueHeadSize + sizeof(double));
    out.Put(head);
    out.Put(std::string_view(value_head, kValueHeadSize));
    PutDouble(out, family.samples[i].value);
  }
}

// Each family's size is known once its Metric heads are made, right before
// the family is written: one pass over the families does.
void PutFamilies(BufferWriter& writer, const std::vector<MetricFamily>& families) {
  LabelBlocks heads;
  for (const MetricFamily& family : families) {
    if (writer.stopped()) return;
    heads.Prepare(family, MakeMetricHeadFrame);
    PutFamilyHead(writer, *family.desc, FamilySize(*family.desc, heads));
    PutMetrics(writer, family, heads);
  }
}

// The size of the whole stream, for a string that is to hold it all.
size_t StreamSize(const std::vector<MetricFamily>& families) {
  LabelBlocks heads;
  size_t total = 0;
  for (const MetricFamily& family : families) {
    heads.Prepare(family, MakeMetricHeadFrame);
    const size_t size = FamilySize(*family.desc, heads);
    total += VarintSize(size) + size;
  }
  return total;
}

}  // namespace

void AppendDelimitedProto(std::string& out, const std::vector<MetricFamily>& families) {
  BufferWriter writer(out, StreamSize(families));
  PutFamilies(writer, families);
}

void WriteDelimitedProto(BufferWriter& writer, const std::vector<MetricFamily>& families) {
  PutFamilies(writer, families);
}

}  // namespace shaperstat::metrics
