#pragma once
// The answer of the metrics path: gather the registry, negotiate the format
// and the coding from the request, encode, compress, send. An uncompressed
// body goes out in pieces while it is encoded, where the connection can take
// pieces.

#include "http/router.hpp"
#include "metrics/model.hpp"

namespace shaperstat::app {

// A handler serving the registry's exposition; the registry must outlive it.
http::StreamingHandler MetricsHandler(const metrics::Registry& registry);

}  // namespace shaperstat::app
