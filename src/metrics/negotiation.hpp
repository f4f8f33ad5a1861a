#pragma once
// Content negotiation of the exposition: the format from the Accept header and
// the compression from the Accept-Encoding header.

#include <string>
#include <string_view>

namespace shaperstat::metrics {

// The exposition forms, each with its media type and version.
enum class Form {
  kText004,         // text/plain; version=0.0.4
  kText100,         // text/plain; version=1.0.0
  kOpenMetrics001,  // application/openmetrics-text; version=0.0.1
  kOpenMetrics100,  // application/openmetrics-text; version=1.0.0
  kDelimitedProto,  // io.prometheus.client.MetricFamily messages, length-delimited
};

// How names that the legacy character set cannot hold are sent, as the
// `escaping` parameter asks. Every name here is in that set (the descriptor
// checks see to it), so only kDots, which also doubles each underscore,
// changes a name.
enum class Escaping { kUnnamed, kAllowUtf8, kUnderscores, kDots, kValues };

struct Format {
  Form form = Form::kText004;
  // As the chosen Accept entry named it; unknown values count as unnamed, and
  // so does any value for text 0.0.4 and the protocol buffers, which have no
  // escaping parameter.
  Escaping escaping = Escaping::kUnnamed;

  friend bool operator==(const Format&, const Format&) = default;
};

// The acceptable form with the highest q-value, the first listed among equal
// ones: text/plain with version 0.0.4 or 1.0.0 (no version: 0.0.4),
// application/openmetrics-text with version 0.0.1 or 1.0.0 (no version:
// 0.0.1), and application/vnd.google.protobuf with
// proto=io.prometheus.client.MetricFamily and encoding=delimited. Text 0.0.4
// when the header names none of them.
Format ChooseFormat(std::string_view accept);

// The Content-Type of the answer in `format`: the media type with its version
// and charset, and the escaping in force where the form has names to escape
// (text 1.0.0 always says it; OpenMetrics when the client named one).
std::string ContentType(const Format& format);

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
