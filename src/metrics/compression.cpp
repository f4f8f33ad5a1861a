#include "metrics/compression.hpp"

#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

namespace shaperstat::metrics {
namespace {

// Fast levels: a scrape is compressed once and sent once.
constexpr int kGzipLevel = Z_BEST_SPEED;
constexpr int kZstdLevel = 1;
constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip header and trailer
constexpr int kGzipMemLevel = 8;

// Owns a deflate stream from deflateInit2 to deflateEnd.
class DeflateStream {
 public:
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (initialised_) deflateEnd(&stream_);
  }

  Status Init() {
    const int rc = deflateInit2(&stream_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                                Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error{fmt::format("gzip: deflateInit2 failed: {}", rc)};
    initialised_ = true;
    return Ok();
  }

  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

Result<std::string> Gzip(std::string_view body) {
  DeflateStream deflater;
  if (auto status = deflater.Init(); !status) return status.error();
  z_stream& stream = deflater.get();
  std::string out(deflateBound(&stream, body.size()), '\0');
  // zlib takes a non-const input pointer but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) return Error{fmt::format("gzip: deflate failed: {}", rc)};
  out.resize(stream.total_out);
  return out;
}

Result<std::string> Zstd(std::string_view body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), kZstdLevel);
  if (ZSTD_isError(size)) return Error{fmt::format("zstd: {}", ZSTD_getErrorName(size))};
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string> Compress(Encoding encoding, std::string_view body) {
  switch (encoding) {
    case Encoding::kGzip:
      return Gzip(body);
    case Encoding::kZstd:
      return Zstd(body);
    case Encoding::kIdentity:
      break;
  }
  return std::string(body);
}

}  // namespace shaperstat::metrics
