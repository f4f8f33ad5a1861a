#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "config/file.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace shaperstat::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

auto Fields(const Settings& s) { return std::tie(s.ScrapeUri, s.Insecure); }

// What the settings hold before a file is read.
const Settings kBefore{.ScrapeUri = "http://before/", .Insecure = false};

struct AppliedCase {
  const char* yaml;
  Settings expected;
};

TEST(Unpack, AppliesTheFirstDocumentsKnownKeys) {
  const AppliedCase cases[] = {
      {"scrape_uri: https://a/b\ninsecure: true\n", {"https://a/b", true}},
      {"insecure: yes\n", {"http://before/", true}},
      {"scrape_uri: http://x/\nport: 9100\nlog: {level: info}\n", {"http://x/", false}},
      {"scrape_uri: ~\n", kBefore},
      {"---\n", kBefore},
      {"insecure: true\n---\ninsecure: false\nscrape_uri: http://second/\n",
       {"http://before/", true}},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("shaperstat.yaml", c.yaml);
    LogCapture log;
    Settings settings = kBefore;
    const Status status = Unpack(path, settings);
    EXPECT_TRUE(status) << c.yaml << ": " << status.error().message;
    EXPECT_EQ(Fields(settings), Fields(c.expected)) << c.yaml;
    EXPECT_THAT(log.Lines(), IsEmpty()) << c.yaml;
  }
}

struct RejectedCase {
  const char* yaml;
  const char* error;
};

TEST(Unpack, ReturnsTheErrorAndAppliesNothing) {
  const RejectedCase cases[] = {
      {"", "EOF"},
      {"# nothing but a comment\n", "EOF"},
      {"scrape_uri: http://x/\ninsecure: maybe\n",
       "yaml: line 2: cannot decode \"maybe\" as a boolean for key \"insecure\""},
      {"scrape_uri: http://x/\ninsecure: \"true\"\n",
       "yaml: line 2: cannot decode \"true\" as a boolean for key \"insecure\""},
      {"scrape_uri: {host: x}\n",
       "yaml: line 1: cannot decode a mapping as text for key \"scrape_uri\""},
      {"- a\n- b\n", "yaml: line 1: cannot decode a sequence into the exporter settings"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("shaperstat.yaml", c.yaml);
    LogCapture log;
    Settings settings = kBefore;
    const Status status = Unpack(path, settings);
    ASSERT_FALSE(status) << c.yaml;
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(Fields(settings), Fields(kBefore)) << c.yaml;
    EXPECT_THAT(log.Lines(), IsEmpty()) << c.yaml;
  }
}

TEST(Unpack, AMissingFileIsLoggedAndNotAnError) {
  const TempDir dir;
  const std::string path = (dir.path() / "missing.yaml").string();
  LogCapture log;
  Settings settings = kBefore;
  EXPECT_TRUE(Unpack(path, settings));
  EXPECT_EQ(Fields(settings), Fields(kBefore));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[error] " + path + " file not found", "[debug] Use default config"));
}

TEST(Unpack, AFileThatCannotBeReadIsAnError) {
  const TempDir dir;
  const std::string path = dir.path().string();
  LogCapture log;
  Settings settings = kBefore;
  const Status status = Unpack(path, settings);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "read " + path + ": is a directory");
  EXPECT_EQ(Fields(settings), Fields(kBefore));
}

TEST(Unpack, AFileWithoutReadPermissionIsLoggedAndAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file regardless of its permissions";
  const TempDir dir;
  const std::string path = dir.Write("shaperstat.yaml", "insecure: true\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  LogCapture log;
  Settings settings = kBefore;
  const Status status = Unpack(path, settings);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "open " + path + ": permission denied");
  EXPECT_EQ(Fields(settings), Fields(kBefore));
  EXPECT_THAT(log.Lines(), ElementsAre("[error] Failed to open config file: open " + path +
                                       ": permission denied"));
}

}  // namespace
}  // namespace shaperstat::config
