#include "config/uri.hpp"

#include <string>

#include "config/uri_parser.hpp"

namespace shaperstat::config {

Status ValidateURI(std::string_view text) {
  auto uri = ParseRequestUri(text);
  if (!uri) return Error::Wrap("invalid URI format: ", uri.error());
  const std::string& scheme = uri.value().scheme;
  if (scheme != "http" && scheme != "https") return Error{"unsupported scheme: " + scheme};
  return Ok();
}

}  // namespace shaperstat::config
