#pragma once
// The HTTP-facing side of the exposition: gather, choose the format from the
// Accept header, compress per Accept-Encoding. The HTTP layer copies the answer
// into its response as it stands.

#include <string>
#include <string_view>

#include "metrics/model.hpp"

namespace shaperstat::metrics {

struct Exposition {
  unsigned status = 200;
  std::string content_type;
  std::string content_encoding;  // empty: not compressed
  std::string body;
};

Exposition Expose(const Registry& registry, std::string_view accept,
                  std::string_view accept_encoding);

}  // namespace shaperstat::metrics
