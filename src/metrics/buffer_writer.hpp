#pragma once
// Appends to a string through a cursor. The encoders make room for a whole
// record with Reserve, then write its pieces without a check per piece; the
// string is cut back to what was written when the writer goes. Room is made in
// steps, so the zeros a string fills new room with never run far ahead of the
// text written over them: fresh pages are touched once, as they are written.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace shaperstat::metrics {

class BufferWriter {
 public:
  // `expected`: the size the whole text is likely to reach, allocated at once.
  explicit BufferWriter(std::string& out, std::size_t expected = 0) : out_(out), used_(out.size()) {
    out_.reserve(used_ + expected);
  }
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;
  ~BufferWriter() { out_.resize(used_); }

  // Room for `size` more bytes. Past the allocation the string doubles it, so
  // appends stay linear.
  void Reserve(std::size_t size) {
    if (out_.size() - used_ < size) out_.resize(used_ + std::max(size, kStep));
  }

  // The writes below need room made by Reserve.
  void Put(char c) { out_[used_++] = c; }
  void Put(std::string_view text) {
    std::memcpy(out_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  // Where the next bytes go, for writers that format in place; Advance after.
  char* cursor() { return out_.data() + used_; }
  void Advance(std::size_t size) { used_ += size; }

 private:
  static constexpr std::size_t kStep = 64 * 1024;

  std::string& out_;
  std::size_t used_;
};

}  // namespace shaperstat::metrics
