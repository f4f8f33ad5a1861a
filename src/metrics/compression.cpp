#include "metrics/compression.hpp"

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace shaperstat::metrics {
namespace {

// Fast levels: a scrape is compressed once and sent once. igzip's level 1 is
// about four times as fast as libdeflate's and zlib's on exposition text, for
// output about a twentieth larger.
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;
// Output room made per step: beyond a small floor, an eighth of the input,
// which text exposition nearly always fits in one step.
constexpr std::size_t kMinRoom = 16 * 1024;
// igzip counts its input in 32 bits: a longer input is fed in parts.
constexpr std::size_t kMaxPart = std::size_t{1} << 30;

// Makes `room` bytes at the end of `out` to compress into; returns where they start.
uint8_t* MakeRoom(std::string& out, std::size_t used, std::size_t room) {
  out.resize(used + room);
  return reinterpret_cast<uint8_t*>(out.data() + used);
}

std::size_t RoomFor(std::size_t input) { return kMinRoom + input / 8; }

class GzipCompressor final : public StreamCompressor {
 public:
  GzipCompressor() {
    isal_deflate_init(&stream_);
    stream_.level = kGzipLevel;
    stream_.level_buf = level_buffer_.get();
    stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream_.gzip_flag = IGZIP_GZIP;
  }

  Status Compress(std::string_view input, bool last, std::string& out) override {
    do {
      const std::string_view part = input.substr(0, kMaxPart);
      input.remove_prefix(part.size());
      if (auto status = CompressPart(part, last && input.empty(), out); !status) return status;
    } while (!input.empty());
    return Ok();
  }

 private:
  Status CompressPart(std::string_view part, bool last, std::string& out) {
    stream_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(part.data()));
    stream_.avail_in = static_cast<uint32_t>(part.size());
    stream_.end_of_stream = last ? 1 : 0;
    stream_.flush = NO_FLUSH;
    do {
      const std::size_t used = out.size();
      const auto room = static_cast<uint32_t>(RoomFor(stream_.avail_in));
      stream_.next_out = MakeRoom(out, used, room);
      stream_.avail_out = room;
      const int status = isal_deflate(&stream_);
      out.resize(used + room - stream_.avail_out);
      if (status != COMP_OK) return Error{fmt::format("gzip: igzip failed with {}", status)};
    } while (stream_.avail_in > 0 || (last && stream_.internal_state.state != ZSTATE_END));
    return Ok();
  }

  isal_zstream stream_{};
  std::unique_ptr<uint8_t[]> level_buffer_ =
      std::make_unique_for_overwrite<uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
};

struct ContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

class ZstdCompressor final : public StreamCompressor {
 public:
  using Context = std::unique_ptr<ZSTD_CCtx, ContextDeleter>;

  explicit ZstdCompressor(Context context) : context_(std::move(context)) {}

  static Result<std::unique_ptr<StreamCompressor>> Make() {
    Context context(ZSTD_createCCtx());
    if (!context) return Error{"zstd: cannot allocate a compression context"};
    const size_t set = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel);
    if (ZSTD_isError(set)) return Error{fmt::format("zstd: {}", ZSTD_getErrorName(set))};
    return std::unique_ptr<StreamCompressor>(std::make_unique<ZstdCompressor>(std::move(context)));
  }

  Status Compress(std::string_view input, bool last, std::string& out) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const ZSTD_EndDirective directive = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      const std::size_t used = out.size();
      const std::size_t room = RoomFor(in.size - in.pos);
      ZSTD_outBuffer buffer{MakeRoom(out, used, room), room, 0};
      const size_t left = ZSTD_compressStream2(context_.get(), &buffer, &in, directive);
      out.resize(used + buffer.pos);
      if (ZSTD_isError(left)) return Error{fmt::format("zstd: {}", ZSTD_getErrorName(left))};
      if (last ? left == 0 : in.pos == in.size) return Ok();
    }
  }

 private:
  Context context_;
};

}  // namespace

Result<std::unique_ptr<StreamCompressor>> MakeCompressor(Encoding encoding) {
  switch (encoding) {
    case Encoding::kGzip:
      return std::unique_ptr<StreamCompressor>(std::make_unique<GzipCompressor>());
    case Encoding::kZstd:
      return ZstdCompressor::Make();
    case Encoding::kIdentity:
      break;
  }
  return Error{"no compressor for the identity coding"};
}

bool CompressingSink::Send(std::string& piece) {
  if (auto status = compressor_->Compress(piece, false, out_); !status) {
    error_ = status.error();
    return false;
  }
  return PassOn();
}

bool CompressingSink::PassOn() {
  if (out_.size() < BufferWriter::kPieceSize) return true;
  if (!next_.Send(out_)) return false;
  out_.clear();  // the buffer handed back holds stale bytes
  return true;
}

Status CompressingSink::Finish(std::string& rest) {
  if (auto status = compressor_->Compress(rest, true, out_); !status) {
    error_ = status.error();
    return status;
  }
  rest.swap(out_);
  return Ok();
}

}  // namespace shaperstat::metrics
