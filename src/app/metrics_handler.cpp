#include "app/metrics_handler.hpp"

#include <memory>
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

// Encodes the body into `sink` piece by piece; `rest` keeps what follows the
// last piece. False once the sink refused a piece: nothing more was written.
bool WritePieces(const metrics::Format& format, const Families& families, metrics::BodySink& sink,
                 std::string& rest) {
  metrics::BufferWriter writer(rest, sink);
  metrics::WriteBody(writer, format, families);
  return !writer.stopped();
}

void WarnUncompressed(const Error& error) {
  SLOG_WARN("sending the metrics uncompressed: {}", error.message);
}

// The compressor for the negotiated coding; none for identity, or when one
// cannot be made: the body goes uncompressed then.
std::unique_ptr<metrics::StreamCompressor> CompressorFor(metrics::Encoding encoding) {
  if (encoding == metrics::Encoding::kIdentity) return nullptr;
  auto compressor = metrics::MakeCompressor(encoding);
  if (!compressor) {
    WarnUncompressed(compressor.error());
    return nullptr;
  }
  return std::move(compressor).value();
}

// Sends the body while it is encoded and compressed; the response keeps only
// the last piece. After a piece was refused (the client is gone) nothing more
// goes out; when compressing fails, the answer is given up.
void SendInPieces(const metrics::Format& format, const Families& families,
                  metrics::Encoding encoding, http::BodyStream& stream,
                  http::OutgoingResponse& response) {
  StreamPieces pieces(stream);
  auto compressor = CompressorFor(encoding);
  if (!compressor) {
    if (!WritePieces(format, families, pieces, response.body())) response.body().clear();
    return;
  }
  response.set(bh::field::content_encoding, metrics::EncodingName(encoding));
  metrics::CompressingSink compressing(std::move(compressor), pieces);
  if (WritePieces(format, families, compressing, response.body()) &&
      compressing.Finish(response.body())) {
    return;
  }
  response.body().clear();
  if (!compressing.error()) return;
  SLOG_WARN("giving up the metrics answer: {}", compressing.error()->message);
  stream.Abandon();
}

// The whole body, compressed as negotiated; sent as it is when compressing fails.
void SendWhole(const metrics::Format& format, const Families& families, metrics::Encoding encoding,
               http::OutgoingResponse& response) {
  metrics::AppendBody(response.body(), format, families);
  auto compressor = CompressorFor(encoding);
  if (!compressor) return;
  std::string compressed;
  if (auto status = compressor->Compress(response.body(), true, compressed); !status) {
    return WarnUncompressed(status.error());
  }
  response.body() = std::move(compressed);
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
  if (!stream) return SendWhole(format, families.value(), encoding, response);
  SendInPieces(format, families.value(), encoding, *stream, response);
  stream->FreeAfterAnswer(std::make_shared<Families>(std::move(families).value()));
}

}  // namespace

http::StreamingHandler MetricsHandler(const metrics::Registry& registry) {
  return
      [&registry](const http::IncomingRequest& request, http::OutgoingResponse& response,
                  http::BodyStream* stream) { ServeMetrics(registry, request, response, stream); };
}

}  // namespace shaperstat::app
