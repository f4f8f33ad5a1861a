#pragma once
// Reading compressed bodies back in tests, with other libraries than the ones
// that compressed them.

#include <string>

namespace shaperstat::metrics::testing {

// The data of a gzip stream; "inflate failed" when it is not whole and valid.
std::string Gunzip(const std::string& data);

// The data of one whole zstd frame; an error text otherwise.
std::string Unzstd(const std::string& data);

}  // namespace shaperstat::metrics::testing
