#include "metrics/exposition.hpp"

#include <array>

#include "metrics/proto_format.hpp"
#include "metrics/text_format.hpp"

namespace shaperstat::metrics {
namespace {

constexpr std::array kEncoders = {
    Encoder{Format::kText, kTextContentType, AppendText, WriteText},
    Encoder{Format::kDelimitedProto, kProtoContentType, AppendDelimitedProto, WriteDelimitedProto},
};

}  // namespace

const Encoder& EncoderFor(Format format) {
  for (const Encoder& encoder : kEncoders) {
    if (encoder.format == format) return encoder;
  }
  return kEncoders.front();
}

}  // namespace shaperstat::metrics
