#include "metrics/compression.hpp"

#include <libdeflate.h>
#include <zstd.h>

#include <memory>

#include <fmt/format.h>

namespace shaperstat::metrics {
namespace {

// Fast levels: a scrape is compressed once and sent once. libdeflate's level 1
// is about twice as fast as zlib's and compresses this text better.
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;
// Room beyond an eighth of the body for the first try: headers of a tiny body.
constexpr size_t kFirstTryRoom = 1024;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// Compresses into `capacity` bytes; empty when the output does not fit.
std::string GzipInto(libdeflate_compressor* compressor, std::string_view body, size_t capacity) {
  std::string out(capacity, '\0');
  out.resize(libdeflate_gzip_compress(compressor, body.data(), body.size(), out.data(), capacity));
  return out;
}

// Text exposition shrinks twenty- to forty-fold, so a first try with an eighth
// of the body's size as room nearly always fits; only the rare body that does
// not shrink so far is compressed again with the worst case as room. Room that
// is never written costs nothing, but the string fills all of it with zeros.
Result<std::string> Gzip(std::string_view body) {
  const Compressor compressor(libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) return Error{"gzip: cannot allocate a compressor"};
  if (std::string out = GzipInto(compressor.get(), body, kFirstTryRoom + body.size() / 8);
      !out.empty()) {
    return out;
  }
  std::string out = GzipInto(compressor.get(), body,
                             libdeflate_gzip_compress_bound(compressor.get(), body.size()));
  if (out.empty()) return Error{"gzip: the output does not fit its bound"};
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
