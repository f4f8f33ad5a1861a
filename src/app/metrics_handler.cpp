#include "app/metrics_handler.hpp"

#include <string>
#include <vector>

#include "log/log.hpp"
#include "metrics/buffer_writer.hpp"
#include "metrics/compression.hpp"
#include "metrics/encoders.hpp"
#include "metrics/negotiation.hpp"

namespace shaperstat::app {
namespace {

namespace bh = boost::beast::http;
using Families = std::vector<metrics::MetricFamily>;

// The encoder's pieces, handed on to the connection.
class StreamPieces : public metrics::BodySink {
 public:
  explicit StreamPieces(http::BodyStream& stream) : stream_(stream) {}
  bool Send(std::string& piece) override { return stream_.Send(piece); }

 private:
  http::BodyStream& stream_;
};

void AnswerGatheringFailed(const Error& error, http::OutgoingResponse& response) {
  response.result(bh::status::internal_server_error);
  response.set(bh::field::content_type, "text/plain; charset=utf-8");
  response.body() = "An error has occurred while serving metrics:\n\n" + error.message;
}

// Sends the body while it is encoded; the response keeps only the last piece.
// After a piece was refused (the client is gone) nothing more goes out.
void SendInPieces(const metrics::Format& format, const Families& families, http::BodyStream& stream,
                  http::OutgoingResponse& response) {
  StreamPieces pieces(stream);
  bool refused = false;
  {
    metrics::BufferWriter writer(response.body(), pieces);
    metrics::WriteBody(writer, format, families);
    refused = writer.stopped();
  }
  if (refused) response.body().clear();
}

// The whole body, compressed as negotiated; sent as it is when compressing fails.
void SendWhole(const metrics::Format& format, const Families& families, metrics::Encoding encoding,
               http::OutgoingResponse& response) {
  metrics::AppendBody(response.body(), format, families);
  if (encoding == metrics::Encoding::kIdentity) return;
  auto compressed = metrics::Compress(encoding, response.body());
  if (!compressed) {
    SLOG_WARN("sending the metrics uncompressed: {}", compressed.error().message);
    return;
  }
  response.body() = std::move(compressed).value();
  response.set(bh::field::content_encoding, metrics::EncodingName(encoding));
}

void ServeMetrics(const metrics::Registry& registry, const http::IncomingRequest& request,
                  http::OutgoingResponse& response, http::BodyStream* stream) {
  response.set(bh::field::vary, "Accept-Encoding");
  auto families = registry.Gather();
  if (!families) return AnswerGatheringFailed(families.error(), response);

  const metrics::Format format = metrics::ChooseFormat(request[bh::field::accept]);
  const metrics::Encoding encoding = metrics::ChooseEncoding(request[bh::field::accept_encoding]);
  // The head is complete before the body is encoded: the first piece sent
  // takes it along.
  response.set(bh::field::content_type, metrics::ContentType(format));
  if (encoding == metrics::Encoding::kIdentity && stream) {
    return SendInPieces(format, families.value(), *stream, response);
  }
  SendWhole(format, families.value(), encoding, response);
}

}  // namespace

http::StreamingHandler MetricsHandler(const metrics::Registry& registry) {
  return
      [&registry](const http::IncomingRequest& request, http::OutgoingResponse& response,
                  http::BodyStream* stream) { ServeMetrics(registry, request, response, stream); };
}

}  // namespace shaperstat::app
