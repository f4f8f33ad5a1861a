#include "metrics/proto_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "test_support.hpp"

namespace shaperstat::metrics {
namespace {

// Splits a delimited stream into its messages; throws on a broken stream.
std::vector<std::string> SplitDelimited(std::string_view stream) {
  std::vector<std::string> messages;
  size_t pos = 0;
  while (pos < stream.size()) {
    uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (pos >= stream.size() || shift > 63) throw std::runtime_error("broken length prefix");
      const auto byte = static_cast<uint8_t>(stream[pos++]);
      length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (length > stream.size() - pos) throw std::runtime_error("message beyond the stream");
    messages.emplace_back(stream.substr(pos, length));
    pos += length;
  }
  return messages;
}

// The message in protoc's text form, decoded as an io.prometheus.client.MetricFamily.
std::string DecodeFamily(const std::string& message) {
  const auto result =
      testing::RunWithInput("protoc --proto_path='" METRICS_PROTO_DIR
                            "' --decode=io.prometheus.client.MetricFamily metrics.proto",
                            message);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

class ProtoFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ToolExists("protoc")) GTEST_SKIP() << "protoc is not installed";
  }
};

TEST_F(ProtoFormatTest, EveryFamilyDecodesAsMetricFamily) {
  const Desc bytes{"qdisc_bytes", "Qdisc byte counter", {"namespace", "device"}};
  const Desc calls{"calls_total", "", {}, MetricType::kCounter};
  const std::vector<MetricFamily> families{
      {&bytes, {{&bytes, {"default", "eth0"}, 4294967295.0}, {&bytes, {"ns \"1\"", ""}, -1.5}}},
      {&calls, {{&calls, {}, 0}}},
  };
  std::string stream;
  AppendDelimitedProto(stream, families);
  const auto messages = SplitDelimited(stream);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(DecodeFamily(messages[0]),
            "name: \"qdisc_bytes\"\n"
            "help: \"Qdisc byte counter\"\n"
            "type: GAUGE\n"
            "metric {\n"
            "  label {\n    name: \"namespace\"\n    value: \"default\"\n  }\n"
            "  label {\n    name: \"device\"\n    value: \"eth0\"\n  }\n"
            "  gauge {\n    value: 4294967295\n  }\n"
            "}\n"
            "metric {\n"
            "  label {\n    name: \"namespace\"\n    value: \"ns \\\"1\\\"\"\n  }\n"
            "  label {\n    name: \"device\"\n    value: \"\"\n  }\n"
            "  gauge {\n    value: -1.5\n  }\n"
            "}\n");
  EXPECT_EQ(DecodeFamily(messages[1]),
            "name: \"calls_total\"\n"
            "help: \"\"\n"
            "type: COUNTER\n"
            "metric {\n  counter {\n    value: 0\n  }\n}\n");
}

// Messages and fields longer than 127 bytes take length prefixes of several bytes.
TEST_F(ProtoFormatTest, LongFieldsAndManySamples) {
  const std::string long_help(300, 'h');
  const std::string long_value(20000, 'v');
  const Desc desc{"m", long_help, {"l"}};
  std::vector<Sample> samples;
  for (int i = 0; i < 50; ++i) samples.push_back({&desc, {std::to_string(i)}, double(i)});
  samples.push_back({&desc, {long_value}, 1e20});
  std::string stream;
  AppendDelimitedProto(stream, {{&desc, samples}});
  const auto messages = SplitDelimited(stream);
  ASSERT_EQ(messages.size(), 1u);
  const std::string decoded = DecodeFamily(messages[0]);
  EXPECT_THAT(decoded, ::testing::HasSubstr("help: \"" + long_help + "\"\n"));
  EXPECT_THAT(decoded, ::testing::HasSubstr("value: \"" + long_value + "\"\n"));
  EXPECT_THAT(decoded, ::testing::HasSubstr("value: 1e+20\n"));
  EXPECT_THAT(decoded, ::testing::HasSubstr("value: \"49\"\n  }\n  gauge {\n    value: 49\n"));
}

// A Metric in protoc's text form: its label pairs, then its gauge or counter.
std::string DecodedMetric(const std::vector<std::pair<std::string, std::string>>& labels,
                          const std::string& kind, int value) {
  std::string text = "metric {\n";
  for (const auto& [name, label_value] : labels) {
    text += "  label {\n    name: \"" + name + "\"\n    value: \"" + label_value + "\"\n  }\n";
  }
  return text + "  " + kind + " {\n    value: " + std::to_string(value) + "\n  }\n}\n";
}

// The encoded labels of one family serve the next only when the names and the
// sequence of sets are the same; the wide value takes two-byte lengths in its
// LabelPair and in the Metric.
TEST_F(ProtoFormatTest, FamiliesSharingLabelSetsEachGetTheirOwnLabels) {
  const testing::SharedLabelSetFamilies shared;
  const std::string wide = std::string(200, 'w') + "\\\"";  // as protoc prints it
  const std::vector<std::pair<std::string, std::string>> device_eth0{{"device", "eth0"},
                                                                     {"parent", wide}};
  const std::vector<std::pair<std::string, std::string>> device_lo{{"device", "lo"},
                                                                   {"parent", "root"}};
  const std::vector<std::string> expected{
      "name: \"bytes\"\nhelp: \"b\"\ntype: GAUGE\n" + DecodedMetric(device_eth0, "gauge", 1) +
          DecodedMetric(device_lo, "gauge", 2),
      "name: \"drops\"\nhelp: \"d\"\ntype: COUNTER\n" + DecodedMetric(device_eth0, "counter", 3) +
          DecodedMetric(device_lo, "counter", 4),
      "name: \"qlen\"\nhelp: \"q\"\ntype: GAUGE\n" +
          DecodedMetric({{"dev", "eth0"}, {"handle", wide}}, "gauge", 5) +
          DecodedMetric({{"dev", "lo"}, {"handle", "root"}}, "gauge", 6),
      "name: \"queue\"\nhelp: \"u\"\ntype: GAUGE\n" + DecodedMetric(device_eth0, "gauge", 7) +
          DecodedMetric(device_lo, "gauge", 8),
      "name: \"rate\"\nhelp: \"r\"\ntype: GAUGE\n" + DecodedMetric(device_lo, "gauge", 9) +
          DecodedMetric(device_eth0, "gauge", 10),
      "name: \"sent\"\nhelp: \"s\"\ntype: GAUGE\n" + DecodedMetric(device_lo, "gauge", 11),
      "name: \"wait\"\nhelp: \"w\"\ntype: GAUGE\n" + DecodedMetric(device_eth0, "gauge", 12) +
          DecodedMetric(device_lo, "gauge", 13),
  };
  std::string stream;
  AppendDelimitedProto(stream, shared.families);
  const auto messages = SplitDelimited(stream);
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(DecodeFamily(messages[i]), expected[i]) << "family " << shared.families[i].desc->name;
  }
}

TEST(ProtoFormatBytesTest, EmptyListWritesNothing) {
  std::string stream;
  AppendDelimitedProto(stream, {});
  EXPECT_TRUE(stream.empty());
}

}  // namespace
}  // namespace shaperstat::metrics
