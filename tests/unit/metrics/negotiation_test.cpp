#include "metrics/negotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shaperstat::metrics {
namespace {

TEST(ChooseFormatTest, Table) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  const std::vector<std::pair<std::string, Format>> table{
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"text/plain;version=0.0.4", Format::kText},
      {"application/openmetrics-text;version=1.0.0", Format::kText},
      {"application/openmetrics-text;version=1.0.0;q=0.9,text/plain;q=0.5", Format::kText},
      {proto, Format::kDelimitedProto},
      {proto + ";q=0.7,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;"
               "q=0.5,*/*;q=0.1",
       Format::kDelimitedProto},
      {"Application/Vnd.Google.Protobuf; proto=\"io.prometheus.client.MetricFamily\"; "
       "encoding=\"delimited\"",
       Format::kDelimitedProto},
      {"text/plain;q=0.9, " + proto, Format::kDelimitedProto},  // higher q first
      {"text/plain, " + proto, Format::kText},                  // equal q: listed first
      {proto + ";q=0", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kText},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText},
      {";;,,garbage", Format::kText},
  };
  for (const auto& [accept, expected] : table) {
    EXPECT_EQ(ChooseFormat(accept), expected) << "Accept: " << accept;
  }
}

TEST(ChooseEncodingTest, Table) {
  const std::vector<std::pair<std::string, Encoding>> table{
      {"", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"zstd", Encoding::kZstd},
      {"GZIP", Encoding::kGzip},
      {"identity", Encoding::kIdentity},
      {"gzip;q=0, zstd", Encoding::kZstd},
      {"gzip, zstd", Encoding::kZstd},  // tie: zstd first
      {"gzip, deflate, br", Encoding::kGzip},
      {"gzip;q=1.0, zstd;q=0.9", Encoding::kGzip},
      {"zstd;q=0.1, identity", Encoding::kIdentity},
      {"*", Encoding::kZstd},
      {"*;q=0.5, gzip;q=0", Encoding::kZstd},
      {"*;q=0.5, zstd;q=0, identity;q=0.2", Encoding::kGzip},
      {"*;q=0", Encoding::kIdentity},
      {"gzip;q=0, zstd;q=0", Encoding::kIdentity},
      {"br, deflate", Encoding::kIdentity},
      {"gzip ; q=0.5 , zstd ; q=0.4", Encoding::kGzip},
      {"zstd;q=2, gzip;q=0.3", Encoding::kGzip},  // q beyond 1 is not a q-value
      {"zstd;q=abc, gzip", Encoding::kGzip},
      {"garbage ;;; ,,, q=", Encoding::kIdentity},
  };
  for (const auto& [header, expected] : table) {
    EXPECT_EQ(ChooseEncoding(header), expected) << "Accept-Encoding: " << header;
  }
}

TEST(EncodingNameTest, HeaderValues) {
  EXPECT_EQ(EncodingName(Encoding::kGzip), "gzip");
  EXPECT_EQ(EncodingName(Encoding::kZstd), "zstd");
  EXPECT_EQ(EncodingName(Encoding::kIdentity), "");
}

}  // namespace
}  // namespace shaperstat::metrics
