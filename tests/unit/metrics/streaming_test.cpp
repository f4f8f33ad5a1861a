#include <gtest/gtest.h>

#include "decompress.hpp"
#include "metrics/compression.hpp"
#include "metrics/encoders.hpp"
#include "support/collected_pieces.hpp"
#include "test_support.hpp"

namespace shaperstat::metrics {
namespace {

using testing::Gunzip;

// Bodies that barely shrink need more room than a text exposition; the
// compressed form must still be complete.
TEST(CompressTest, GzipKeepsBodiesThatDoNotShrink) {
  std::string noise(100000, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  for (const std::string& body : {noise, noise.substr(0, 10), std::string(1, 'x')}) {
    auto compressed = Compress(Encoding::kGzip, body);
    ASSERT_TRUE(compressed) << compressed.error().message;
    EXPECT_EQ(Gunzip(compressed.value()), body) << body.size() << " bytes";
  }
}

using CollectedPieces = shaperstat::testing::CollectedPieces<BodySink>;

class EncoderTest : public ::testing::Test {
 protected:
  EncoderTest() {
    std::vector<Sample> samples;
    for (int i = 0; i < 20000; ++i) {
      samples.push_back({&bytes_, {"default", "veth" + std::to_string(i)}, i * 3.25});
    }
    registry_ = testing::RegistryOf({samples});
  }

  std::vector<MetricFamily> Families() const { return registry_.Gather().value(); }

  const Desc bytes_{"qdisc_bytes", "Qdisc byte counter", {"namespace", "device"}};
  Registry registry_;
};

TEST_F(EncoderTest, PiecesAndRestMakeTheWholeBody) {
  const auto families = Families();
  for (const Form form : {Form::kText004, Form::kOpenMetrics100, Form::kDelimitedProto}) {
    const Format format{form};
    for (const bool spent : {false, true}) {
      SCOPED_TRACE(ContentType(format) + (spent ? ", stale buffers handed back" : ""));
      std::string whole;
      AppendBody(whole, format, families);
      CollectedPieces sink(SIZE_MAX, spent);
      std::string rest;
      {
        BufferWriter writer(rest, sink);
        WriteBody(writer, format, families);
        EXPECT_FALSE(writer.stopped());
      }
      EXPECT_GT(sink.pieces.size(), 1u);
      for (const std::string& piece : sink.pieces) EXPECT_FALSE(piece.empty());
      EXPECT_TRUE(sink.Joined() + rest == whole)
          << "pieces " << sink.Joined().size() << " + rest " << rest.size() << " bytes against "
          << whole.size();
    }
  }
}

TEST_F(EncoderTest, EncodingStopsAtTheFirstRefusedPiece) {
  CollectedPieces sink(/*refuse=*/1);
  std::string rest;
  bool stopped = false;
  {
    BufferWriter writer(rest, sink);
    WriteBody(writer, Format{}, Families());
    stopped = writer.stopped();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sink.pieces.size(), 1u);
  EXPECT_EQ(sink.refused, 1) << "pieces were offered after one was refused";
}

}  // namespace
}  // namespace shaperstat::metrics
