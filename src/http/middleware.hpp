#pragma once
// Steps in front of a handler, such as the rate limit of the metrics path.

#include <vector>

#include "http/request.hpp"
#include "http/router.hpp"

namespace shaperstat::http {

// A handler that runs `steps` in order and then `next`. A step that sets the
// Request's error has answered the request: nothing after it runs.
StreamingHandler WithSteps(std::vector<HandlerFunc> steps, StreamingHandler next);

}  // namespace shaperstat::http
