#pragma once
// Compression of the exposition body: gzip through ISA-L's igzip, zstd through
// libzstd. Both compress a stream part by part, so a body sent in pieces is
// compressed as it is encoded and never held whole.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "metrics/buffer_writer.hpp"
#include "metrics/negotiation.hpp"

namespace shaperstat::metrics {

// One compressed stream, fed part by part.
class StreamCompressor {
 public:
  virtual ~StreamCompressor() = default;
  // Compresses `input` and appends what comes out to `out`; `last` ends the
  // stream, after which nothing more may be fed.
  virtual Status Compress(std::string_view input, bool last, std::string& out) = 0;
};

// A compressor for gzip or zstd; an error for identity or when it cannot be made.
Result<std::unique_ptr<StreamCompressor>> MakeCompressor(Encoding encoding);

// Stands between the encoder and the sink that sends its pieces: compresses
// each piece it takes and hands the compressed bytes on in pieces of their own.
class CompressingSink final : public BodySink {
 public:
  CompressingSink(std::unique_ptr<StreamCompressor> compressor, BodySink& next)
      : compressor_(std::move(compressor)), next_(next) {}

  // False when `next` refused a piece or compressing failed (see error()).
  bool Send(std::string& piece) override;
  // Compresses `rest`, the end of the body, and ends the stream; leaves in
  // `rest` the compressed bytes not yet handed on.
  Status Finish(std::string& rest);

  // Why compressing failed, once it has.
  const std::optional<Error>& error() const { return error_; }

 private:
  // Hands the compressed bytes on once they make a piece.
  bool PassOn();

  std::unique_ptr<StreamCompressor> compressor_;
  BodySink& next_;
  std::string out_;
  std::optional<Error> error_;
};

}  // namespace shaperstat::metrics
