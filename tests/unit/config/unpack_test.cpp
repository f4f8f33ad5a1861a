#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>
#include <utility>

#include "config/file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace shaperstat::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

auto Fields(const Settings& s) { return std::tie(s.ScrapeUri, s.Insecure); }

// What the settings hold before a file is read.
const Settings kBefore{.ScrapeUri = "http://before/", .Insecure = false};

struct UnpackAppliedCase {
  const char* yaml;
  Settings expected;
};

TEST(Unpack, AppliesTheFirstDocumentsKnownKeys) {
  const UnpackAppliedCase cases[] = {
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
    FileState state;
    const Status status = Unpack(path, settings, state);
    EXPECT_TRUE(status) << c.yaml << ": " << status.error().message;
    EXPECT_TRUE(state.InForce()) << c.yaml;
    EXPECT_EQ(Fields(settings), Fields(c.expected)) << c.yaml;
    EXPECT_THAT(log.Lines(), IsEmpty()) << c.yaml;
  }
}

struct UnpackRejectedCase {
  const char* yaml;
  const char* error;
  bool in_force;  // an empty file leaves nothing unapplied
};

TEST(Unpack, ReturnsTheErrorAndAppliesNothing) {
  const UnpackRejectedCase cases[] = {
      {"", "EOF", true},
      {"# nothing but a comment\n", "EOF", true},
      {"scrape_uri: http://x/\ninsecure: maybe\n",
       "yaml: line 2: cannot decode \"maybe\" as a boolean for key \"insecure\"", false},
      {"scrape_uri: http://x/\ninsecure: \"true\"\n",
       "yaml: line 2: cannot decode \"true\" as a boolean for key \"insecure\"", false},
      {"scrape_uri: {host: x}\n",
       "yaml: line 1: cannot decode a mapping as text for key \"scrape_uri\"", false},
      {"- a\n- b\n", "yaml: line 1: cannot decode a sequence into the exporter settings", false},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("shaperstat.yaml", c.yaml);
    LogCapture log;
    Settings settings = kBefore;
    FileState state;
    const Status status = Unpack(path, settings, state);
    ASSERT_FALSE(status) << c.yaml;
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(state.InForce(), c.in_force) << c.yaml;
    EXPECT_EQ(Fields(settings), Fields(kBefore)) << c.yaml;
    EXPECT_THAT(log.Lines(), IsEmpty()) << c.yaml;
  }
}

TEST(Unpack, AMissingFileIsLoggedAndNotAnError) {
  const TempDir dir;
  const std::string path = (dir.path() / "missing.yaml").string();
  LogCapture log;
  Settings settings = kBefore;
  FileState state;
  EXPECT_TRUE(Unpack(path, settings, state));
  EXPECT_TRUE(state.InForce());
  EXPECT_EQ(Fields(settings), Fields(kBefore));
  EXPECT_THAT(log.Lines(),
              ElementsAre("error: " + path + " file not found", "debug: Use default config"));
}

TEST(Unpack, AFileThatCannotBeReadIsAnError) {
  const TempDir dir;
  const std::string directory = dir.path().string();
  const std::string fifo = (dir.path() / "fifo.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string oversized =
      dir.Write("big.yaml", "insecure: true\n" + std::string(kMaxConfigFileBytes, '#'));
  const std::pair<std::string, std::string> cases[] = {
      {directory, "read " + directory + ": is a directory"},
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {oversized, "read " + oversized + ": larger than 1048576 bytes"},
  };
  for (const auto& [path, error] : cases) {
    LogCapture log;
    Settings settings = kBefore;
    FileState state;
    const Status status = Unpack(path, settings, state);
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().message, error);
    EXPECT_FALSE(state.InForce()) << path;
    EXPECT_EQ(Fields(settings), Fields(kBefore)) << path;
  }
}

TEST(Unpack, AFileWithoutReadPermissionIsLoggedAndAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file regardless of its permissions";
  const TempDir dir;
  const std::string path = dir.Write("shaperstat.yaml", "insecure: true\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  LogCapture log;
  Settings settings = kBefore;
  FileState state;
  const Status status = Unpack(path, settings, state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "open " + path + ": permission denied");
  EXPECT_FALSE(state.InForce());
  EXPECT_EQ(Fields(settings), Fields(kBefore));
  EXPECT_THAT(log.Lines(), ElementsAre("error: Failed to open config file: open " + path +
                                       ": permission denied"));
}

}  // namespace
}  // namespace shaperstat::config
