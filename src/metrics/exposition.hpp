#pragma once
// The exposition formats as data: for each, its content type and its encoder,
// which writes the families whole into a string, or through a writer that may
// hand the text on in pieces while it is made.

#include <string>
#include <string_view>
#include <vector>

#include "metrics/buffer_writer.hpp"
#include "metrics/model.hpp"
#include "metrics/negotiation.hpp"

namespace shaperstat::metrics {

struct Encoder {
  Format format;
  std::string_view content_type;
  // Appends the whole body, with room for it reserved at once.
  void (*append)(std::string& out, const std::vector<MetricFamily>& families);
  // Writes the body through a writer, which may send it on in pieces.
  void (*write)(BufferWriter& writer, const std::vector<MetricFamily>& families);
};

const Encoder& EncoderFor(Format format);

}  // namespace shaperstat::metrics
