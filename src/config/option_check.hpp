#pragma once
// What the program does with the exporter-specific command-line values.

#include "config/config.hpp"

namespace shaperstat::config {

// The scrape URI that replaces an invalid `scrape_uri` option.
inline constexpr const char* kDefaultScrapeUri = "";

// Right after parsing: an invalid `scrape_uri` is logged and replaced by the
// default; `insecure` logs a warning.
void CheckExporterOptions(Options& options);

// A non-empty `scrape_uri` option wins over the configuration file's.
void ApplyScrapeUri(const Options& options, Settings& settings);

// The filters and collector switches the command line names win over the
// configuration file's.
void ApplySelection(const Options& options, Selection& selection);

}  // namespace shaperstat::config
