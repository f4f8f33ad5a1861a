#include "config/option_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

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

TEST(ApplySelection, TheCommandLineWinsKeyByKey) {
  struct Case {
    const char* name;
    std::function<void(Options&)> command_line;
    std::function<void(Selection&)> change;  // what it changes in the file's selection
  };
  const Case cases[] = {
      {"nothing named", [](Options&) {}, [](Selection&) {}},
      {"a filter replaces the file's", [](Options& o) { o.device_include = "eth0"; },
       [](Selection& s) { s.DeviceInclude = "eth0"; }},
      {"an empty filter clears the file's", [](Options& o) { o.netns_exclude = ""; },
       [](Selection& s) { s.NetnsExclude = ""; }},
      {"filters the file leaves empty",
       [](Options& o) {
         o.device_exclude = "veth.*";
         o.netns_include = "pod-.*";
       },
       [](Selection& s) {
         s.DeviceExclude = "veth.*";
         s.NetnsInclude = "pod-.*";
       }},
      {"switches override the file's and add to them",
       [](Options& o) {
         o.collectors = {{"flow_classes", true}, {"qdisc", false}};
       },
       [](Selection& s) {
         s.Collectors["flow_classes"] = true;
         s.Collectors["qdisc"] = false;
       }},
  };
  const auto from_file = [] {
    Selection file;
    file.DeviceInclude = "veth.*";
    file.NetnsExclude = "ci-.*";
    file.Collectors = {{"flow_classes", false}, {"class_htb", false}};
    return file;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    c.command_line(options);
    Selection applied = from_file();
    ApplySelection(options, applied);
    Selection expected = from_file();
    c.change(expected);
    EXPECT_EQ(std::tie(applied.DeviceInclude, applied.DeviceExclude, applied.NetnsInclude,
                       applied.NetnsExclude, applied.Collectors),
              std::tie(expected.DeviceInclude, expected.DeviceExclude, expected.NetnsInclude,
                       expected.NetnsExclude, expected.Collectors));
  }
}

}  // namespace
}  // namespace shaperstat::config
