#pragma once
// The check of a scrape URI given on the command line.

#include <string_view>

#include "common/result.hpp"

namespace shaperstat::config {

// Accepts a request URI (an absolute URI or an absolute path, without a
// fragment) whose scheme is http or https, in any letter case. Errors:
// "invalid URI format: <parser error>", "unsupported scheme: <scheme>" (the
// scheme lowered; empty for an absolute path).
Status ValidateURI(std::string_view text);

}  // namespace shaperstat::config
