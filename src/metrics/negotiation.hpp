#pragma once
// Content negotiation of the exposition: the format from the Accept header and
// the compression from the Accept-Encoding header.

#include <string_view>

namespace shaperstat::metrics {

enum class Format { kText, kDelimitedProto };

// The protocol-buffer format when the Accept header asks for
// application/vnd.google.protobuf with proto=io.prometheus.client.MetricFamily
// and encoding=delimited before it asks for text/plain; the text format in
// every other case (OpenMetrics is not offered).
Format ChooseFormat(std::string_view accept);

enum class Encoding { kIdentity, kGzip, kZstd };

// The coding with the highest q-value that the client accepts; a coding that
// the header does not name takes the q-value of "*" if present. On equal
// q-values zstd goes before gzip and gzip before identity. Without an
// acceptable coding (empty or unusable header, everything q=0) the body is
// sent as it is.
Encoding ChooseEncoding(std::string_view accept_encoding);

// "gzip", "zstd", or empty for identity: the Content-Encoding header value.
std::string_view EncodingName(Encoding encoding);

}  // namespace shaperstat::metrics
