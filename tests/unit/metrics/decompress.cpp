/*
 * Unpacks gzip and zstd data in 4 KiB pieces for the metrics tests. Failures come back as a short
 * text instead of the contents, so a comparison with the expected output fails and shows the
 * reason.
 */
#include "decompress.hpp"

#include <zlib.h>
#include <zstd.h>

namespace shaperstat::metrics::testing {

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "inflateInit2 failed";
  std::string out;
  char buffer[4096];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Truncated input ends the loop too: without progress, inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END && stream.avail_in == 0 ? out : "inflate failed";
}

std::string Unzstd(const std::string& data) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::string out;
  char buffer[4096];
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t left = 1;  // bytes the frame still needs; 0 once it is whole
  while (left != 0 && !ZSTD_isError(left)) {
    ZSTD_outBuffer chunk{buffer, sizeof buffer, 0};
    left = ZSTD_decompressStream(stream, &chunk, &in);
    out.append(buffer, chunk.pos);
    if (chunk.pos == 0 && in.pos == in.size && left != 0) break;  // the frame is cut short
  }
  ZSTD_freeDStream(stream);
  // Bytes left over after the frame count as a failure, so the input must be exactly one whole
  // frame.
  return left == 0 && in.pos == in.size ? out : "decompression failed";
}

}  // namespace shaperstat::metrics::testing
