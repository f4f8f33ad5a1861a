#pragma once
// The Prometheus text exposition format 0.0.4.

#include <string>
#include <string_view>
#include <vector>

#include "metrics/buffer_writer.hpp"
#include "metrics/model.hpp"

namespace shaperstat::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends a sample value in its shortest round-trip form: "4294967295",
// "1e+20", "1.5"; "+Inf", "-Inf" and "NaN" for the infinities and not-a-number.
void AppendValue(std::string& out, double value);

// Appends the families in the text format: HELP and TYPE lines, then one line
// per sample.
void AppendText(std::string& out, const std::vector<MetricFamily>& families);

// The same through a writer, which may send the text on in pieces.
void WriteText(BufferWriter& writer, const std::vector<MetricFamily>& families);

}  // namespace shaperstat::metrics
