#include "config/option_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace shaperstat::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;

TEST(CheckExporterOptions, ReplacesAnInvalidScrapeUriWithTheDefault) {
  LogCapture log;
  Options options;
  options.scrape_uri = "ftp://x";
  CheckExporterOptions(options);
  EXPECT_EQ(options.scrape_uri, "");
  EXPECT_THAT(log.Lines(), ElementsAre("warning: Invalid scrape uri: unsupported scheme: ftp",
                                       "warning: Use default scrape uri: "));
}

TEST(CheckExporterOptions, KeepsAValidScrapeUriSilently) {
  LogCapture log;
  Options options;
  options.scrape_uri = "https://a/b";
  CheckExporterOptions(options);
  EXPECT_EQ(options.scrape_uri, "https://a/b");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(CheckExporterOptions, WarnsOnceAboutInsecureMode) {
  LogCapture log;
  Options options;
  options.insecure = true;
  CheckExporterOptions(options);
  EXPECT_TRUE(options.insecure);
  EXPECT_THAT(log.Lines(),
              ElementsAre("warning: Insecure mode enabled, this is not recommended for "
                          "production use."));
}

TEST(ApplyScrapeUri, OnlyANonEmptyOptionOverridesTheFile) {
  LogCapture log;
  Settings settings{.ScrapeUri = "http://from-file/", .Insecure = true};
  ApplyScrapeUri(Options{}, settings);
  EXPECT_EQ(settings.ScrapeUri, "http://from-file/");
  EXPECT_THAT(log.Lines(), IsEmpty());

  Options options;
  options.scrape_uri = "http://from-command-line/";
  ApplyScrapeUri(options, settings);
  EXPECT_EQ(settings.ScrapeUri, "http://from-command-line/");
  EXPECT_TRUE(settings.Insecure);
  EXPECT_THAT(log.Lines(),
              ElementsAre("info: Using command-line parameters to override configuration "
                          "parameters"));
}

}  // namespace
}  // namespace shaperstat::config
