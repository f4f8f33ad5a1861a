/*
 * Checks the command-line values and lays them over the configuration file's. ApplyScrapeUri does
 * no validation of its own, so CheckExporterOptions has to run before it.
 */
#include "config/option_check.hpp"

#include "config/uri.hpp"
#include "log/log.hpp"

namespace shaperstat::config {

void CheckExporterOptions(Options& options) {
  // An empty option means that none was given, so it is not validated and causes no warning.
  if (!options.scrape_uri.empty()) {
    if (auto status = ValidateURI(options.scrape_uri); !status) {
      SLOG_WARN("Invalid scrape uri: {}", status.error().message);
      SLOG_WARN("Use default scrape uri: {}", kDefaultScrapeUri);
      options.scrape_uri = kDefaultScrapeUri;
    }
  }
  if (options.insecure) {
    SLOG_WARN("Insecure mode enabled, this is not recommended for production use.");
  }
}

void ApplyScrapeUri(const Options& options, Settings& settings) {
  if (options.scrape_uri.empty()) return;
  SLOG_INFO("Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = options.scrape_uri;
}

void ApplySelection(const Options& options, Selection& selection) {
  const auto take = [](const std::optional<std::string>& given, std::string& into) {
    // The test is for presence, not content: a filter given as an empty string still replaces the
    // file's.
    if (given) into = *given;
  };
  take(options.device_include, selection.DeviceInclude);
  take(options.device_exclude, selection.DeviceExclude);
  take(options.netns_include, selection.NetnsInclude);
  take(options.netns_exclude, selection.NetnsExclude);
  take(options.pods_log_dir, selection.PodsLogDir);
  // The directory list is replaced as a whole, whereas collector switches are merged by name, so
  // collectors the command line leaves out keep their setting.
  if (!options.netns_dirs.empty()) selection.NetnsDirs = options.netns_dirs;
  for (const auto& [name, on] : options.collectors) selection.Collectors[name] = on;
}

}  // namespace shaperstat::config
