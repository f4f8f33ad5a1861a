#pragma once
// Compression of the exposition body: gzip through libdeflate, zstd through libzstd.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "metrics/negotiation.hpp"

namespace shaperstat::metrics {

// The body compressed with the coding; identity returns it as it is.
Result<std::string> Compress(Encoding encoding, std::string_view body);

}  // namespace shaperstat::metrics
