#pragma once
// The pieces of a body sent while it is encoded, kept as a connection would
// take them. `Sink` is the interface the sender writes to; it has one
// `bool Send(std::string& piece)`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace shaperstat::testing {

// Keeps the pieces it is sent; refuses the one numbered `refuse`, if any.
// Hands back an empty buffer, or with `spent` one full of stale bytes, as a
// buffer of a piece sent before would be.
template <class Sink>
class CollectedPieces : public Sink {
 public:
  explicit CollectedPieces(std::size_t refuse = SIZE_MAX, bool spent = false)
      : refuse_(refuse), spent_(spent) {}
  bool Send(std::string& piece) override {
    if (pieces.size() == refuse_) {
      ++refused;
      return false;
    }
    pieces.push_back(std::move(piece));
    piece = spent_ ? std::string(pieces.back().size() + 100, '#') : std::string();
    return true;
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }

  std::vector<std::string> pieces;
  int refused = 0;

 private:
  std::size_t refuse_;
  bool spent_;
};

}  // namespace shaperstat::testing
