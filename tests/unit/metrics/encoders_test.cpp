#include "metrics/encoders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/proto_format.hpp"

namespace shaperstat::metrics {
namespace {

// A gauge whose name ends in "_total" with a label value and a help text that
// need escapes, a counter named with the suffix and one named without it.
class EncodersTest : public ::testing::Test {
 protected:
  const Desc backlog_{"qdisc_backlog_total", "Backlog \"now\" \\ here.", {"dev_name"}};
  const Desc calls_{"calls_total", "Calls.", {}, MetricType::kCounter};
  const Desc received_{"rx", "Received.", {}, MetricType::kCounter};
  const std::vector<MetricFamily> families_{
      {&backlog_, {{&backlog_, {"a\"b\\c\nd"}, 7}}},
      {&calls_, {{&calls_, {}, 3}}},
      {&received_, {{&received_, {}, 1.5}}},
  };

  std::string Body(const Format& format) const {
    std::string out;
    AppendBody(out, format, families_);
    return out;
  }
};

const std::string kPrometheusText =
    "# HELP qdisc_backlog_total Backlog \"now\" \\\\ here.\n"
    "# TYPE qdisc_backlog_total gauge\n"
    "qdisc_backlog_total{dev_name=\"a\\\"b\\\\c\\nd\"} 7\n"
    "# HELP calls_total Calls.\n"
    "# TYPE calls_total counter\n"
    "calls_total 3\n"
    "# HELP rx Received.\n"
    "# TYPE rx counter\n"
    "rx 1.5\n";

const std::string kOpenMetrics =
    "# HELP qdisc_backlog_total Backlog \\\"now\\\" \\\\ here.\n"
    "# TYPE qdisc_backlog_total gauge\n"
    "qdisc_backlog_total{dev_name=\"a\\\"b\\\\c\\nd\"} 7\n"
    "# HELP calls Calls.\n"
    "# TYPE calls counter\n"
    "calls_total 3\n"
    "# HELP rx Received.\n"
    "# TYPE rx counter\n"
    "rx_total 1.5\n"
    "# EOF\n";

TEST_F(EncodersTest, TextFormsByFormAndEscaping) {
  struct Case {
    Format format;
    std::string body;
  };
  const std::vector<Case> table{
      {{Form::kText004, Escaping::kUnnamed}, kPrometheusText},
      {{Form::kText100, Escaping::kUnnamed}, kPrometheusText},
      {{Form::kText100, Escaping::kAllowUtf8}, kPrometheusText},
      {{Form::kText100, Escaping::kUnderscores}, kPrometheusText},
      {{Form::kText100, Escaping::kValues}, kPrometheusText},
      {{Form::kText100, Escaping::kDots},
       "# HELP qdisc__backlog__total Backlog \"now\" \\\\ here.\n"
       "# TYPE qdisc__backlog__total gauge\n"
       "qdisc__backlog__total{dev__name=\"a\\\"b\\\\c\\nd\"} 7\n"
       "# HELP calls__total Calls.\n"
       "# TYPE calls__total counter\n"
       "calls__total 3\n"
       "# HELP rx Received.\n"
       "# TYPE rx counter\n"
       "rx 1.5\n"},
      {{Form::kOpenMetrics100, Escaping::kUnnamed}, kOpenMetrics},
      {{Form::kOpenMetrics100, Escaping::kAllowUtf8}, kOpenMetrics},
      {{Form::kOpenMetrics001, Escaping::kUnnamed}, kOpenMetrics},
      {{Form::kOpenMetrics100, Escaping::kDots},
       "# HELP qdisc__backlog__total Backlog \\\"now\\\" \\\\ here.\n"
       "# TYPE qdisc__backlog__total gauge\n"
       "qdisc__backlog__total{dev__name=\"a\\\"b\\\\c\\nd\"} 7\n"
       "# HELP calls Calls.\n"
       "# TYPE calls counter\n"
       "calls__total 3\n"
       "# HELP rx Received.\n"
       "# TYPE rx counter\n"
       "rx__total 1.5\n"
       "# EOF\n"},
  };
  for (const auto& [format, body] : table) {
    EXPECT_EQ(Body(format), body) << ContentType(format);
  }
}

TEST_F(EncodersTest, OpenMetricsEndsEvenWithoutFamilies) {
  std::string out;
  AppendBody(out, {Form::kOpenMetrics100, Escaping::kUnnamed}, {});
  EXPECT_EQ(out, "# EOF\n");
  out.clear();
  AppendBody(out, {Form::kText004, Escaping::kUnnamed}, {});
  EXPECT_EQ(out, "");
}

// Written in pieces, a body is the same as written at once; the end marker
// comes after the last piece's families.
TEST_F(EncodersTest, PiecesMakeTheSameBody) {
  class Collect : public BodySink {
   public:
    bool Send(std::string& piece) override {
      all += piece;
      piece.clear();
      return true;
    }
    std::string all;
  };
  std::vector<MetricFamily> many;
  std::vector<Sample> samples;
  // Some ten bytes a sample: several pieces in five families.
  for (std::size_t i = 0; i < BufferWriter::kPieceSize / 10; ++i) {
    samples.push_back({&calls_, {}, static_cast<double>(i)});
  }
  for (int i = 0; i < 5; ++i) many.push_back({&calls_, samples});
  for (const Format format : {Format{Form::kOpenMetrics100, Escaping::kDots},
                              Format{Form::kDelimitedProto, Escaping::kUnnamed}}) {
    std::string whole;
    AppendBody(whole, format, many);
    Collect sink;
    std::string rest;
    {
      BufferWriter writer(rest, sink);
      WriteBody(writer, format, many);
    }
    EXPECT_GT(sink.all.size(), 0u);
    EXPECT_EQ(sink.all + rest, whole) << ContentType(format);
  }
}

}  // namespace
}  // namespace shaperstat::metrics
