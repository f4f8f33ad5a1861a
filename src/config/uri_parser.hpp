#pragma once
// A reader of request URIs after RFC 3986: the form a client sends in an HTTP
// request line, which is an absolute URI ("http://host:80/path?query") or an
// absolute path ("/path?query"), never a relative reference or a fragment.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace shaperstat::config {

struct RequestUri {
  std::string scheme;  // lowered; empty for an absolute path
  std::string host;    // with the port, percent escapes decoded; may be empty
  std::string opaque;  // the rest of "scheme:rest" when rest has no leading '/'
  std::string path;    // still percent-encoded
  std::string query;   // without the '?'
};

// Errors read `parse "<text>": <problem>`.
Result<RequestUri> ParseRequestUri(std::string_view text);

}  // namespace shaperstat::config
