#include "metrics/exposition.hpp"

#include "log/log.hpp"
#include "metrics/compression.hpp"
#include "metrics/negotiation.hpp"
#include "metrics/proto_format.hpp"
#include "metrics/text_format.hpp"

namespace shaperstat::metrics {
namespace {

constexpr unsigned kInternalServerError = 500;

Exposition GatheringFailed(const Error& error) {
  Exposition exposition;
  exposition.status = kInternalServerError;
  exposition.content_type = "text/plain; charset=utf-8";
  exposition.body = "An error has occurred while serving metrics:\n\n" + error.message;
  return exposition;
}

void CompressBody(Exposition& exposition, Encoding encoding) {
  if (encoding == Encoding::kIdentity) return;
  auto compressed = Compress(encoding, exposition.body);
  if (!compressed) {
    SLOG_WARN("sending the metrics uncompressed: {}", compressed.error().message);
    return;
  }
  exposition.body = std::move(compressed).value();
  exposition.content_encoding = EncodingName(encoding);
}

}  // namespace

Exposition Expose(const Registry& registry, std::string_view accept,
                  std::string_view accept_encoding) {
  auto families = registry.Gather();
  if (!families) return GatheringFailed(families.error());

  Exposition exposition;
  if (ChooseFormat(accept) == Format::kDelimitedProto) {
    exposition.content_type = kProtoContentType;
    AppendDelimitedProto(exposition.body, families.value());
  } else {
    exposition.content_type = kTextContentType;
    AppendText(exposition.body, families.value());
  }
  CompressBody(exposition, ChooseEncoding(accept_encoding));
  return exposition;
}

}  // namespace shaperstat::metrics
