#pragma once
// The HTTP-facing side of the exposition: gather, choose the format from the
// Accept header, compress per Accept-Encoding. The HTTP layer copies the answer
// into its response as it stands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/buffer_writer.hpp"
#include "metrics/model.hpp"
#include "metrics/negotiation.hpp"

namespace shaperstat::metrics {

struct Exposition {
  unsigned status = 200;
  std::string content_type;
  std::string content_encoding;  // empty: not compressed
  std::string body;
};

// One scrape's answer in two steps, so that its body can go out while it is
// encoded: made, it has gathered and knows its status and content type; Encode
// makes the body.
class PreparedExposition {
 public:
  PreparedExposition(const Registry& registry, std::string_view accept,
                     std::string_view accept_encoding);

  unsigned status() const { return head_.status; }
  const std::string& content_type() const { return head_.content_type; }

  // The answer with its body, compressed as negotiated (content_encoding says
  // so). An uncompressed body goes to `pieces`, when given, while it is
  // encoded, and the answer's body holds only the rest.
  Exposition Encode(BodySink* pieces = nullptr) const;

 private:
  // False when `pieces` refused one.
  bool EncodeInPieces(std::string& rest, BodySink& pieces) const;

  Exposition head_;  // the whole answer when gathering failed
  std::optional<std::vector<MetricFamily>> families_;
  Format format_;
  Encoding encoding_ = Encoding::kIdentity;
};

// Both steps at once.
Exposition Expose(const Registry& registry, std::string_view accept,
                  std::string_view accept_encoding);

}  // namespace shaperstat::metrics
