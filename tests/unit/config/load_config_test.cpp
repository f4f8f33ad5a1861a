/*
 * Runs loadConfig on real paths and checks its results together: the Config it fills, whether
 * FileState reports the file as in force, and the lines it logs. Each run starts from a default
 * Config, and expected settings are stated as differences from those defaults. A file is either
 * applied or leaves the compared settings at their defaults, even if only one value is bad.
 * LogCapture has to be constructed before loadConfig is called, because it swaps the process-wide
 * logger to collect the lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <tuple>

#include "config/file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace shaperstat::config {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::StartsWith;
using testing::TempDir;

// Ties the settings into a tuple of references so that two configurations can be compared in one
// EXPECT_EQ. The Config must outlive the tuple; a temporary Config{} works only within the same
// statement. A setting that is not listed here is not compared, so a new one has to be added for
// the tables to cover it.
auto Fields(const Config& c) {
  return std::tie(c.Logging.Level, c.Logging.LogPath, c.Logging.MaxSize, c.Logging.MaxAge,
                  c.Address, c.Port, c.MetricsPath, c.Collection.DeviceInclude,
                  c.Collection.DeviceExclude, c.Collection.NetnsInclude, c.Collection.NetnsExclude,
                  c.Collection.Collectors, c.Collection.NetnsDirs, c.Collection.PodsLogDir);
}

struct AppliedCase {
  const char* yaml;
  std::function<void(Config&)> change;  // what the file changes in the defaults
};

// A null value, as in "port: ~" or an empty log section, keeps the default, and unknown keys are
// ignored. An unquoted integer for max_age counts nanoseconds, so 86400 means 86.4 microseconds,
// while quoted text is read as a duration and needs a unit. When the file holds several YAML
// documents, the first one is used.
TEST(LoadConfig, AppliesExactlyTheKeysTheFileHolds) {
  const AppliedCase cases[] = {
      {"port: 9100\n", [](Config& c) { c.Port = 9100; }},
      {"port: !!int 9101\naddress: 10\n",
       [](Config& c) {
         c.Port = 9101;
         // address is a text setting, so the unquoted 10 is kept as characters.
         c.Address = "10";
       }},
      {"log:\n  level: info\n", [](Config& c) { c.Logging.Level = "info"; }},
      {"log:\n  max_age: 24h\n", [](Config& c) { c.Logging.MaxAge = std::chrono::hours(24); }},
      {"log:\n  max_age: 86400\n",
       [](Config& c) { c.Logging.MaxAge = std::chrono::nanoseconds(86400); }},
      {"log:\n  max_age: \"1.5h\"\n",
       [](Config& c) { c.Logging.MaxAge = std::chrono::minutes(90); }},
      {"log:\n", [](Config&) {}},
      {"address: 0.0.0.0\nport: ~\n", [](Config& c) { c.Address = "0.0.0.0"; }},
      {"unknown: 1\nextra:\n  nested: [1, 2]\nlog: {colour: red}\n", [](Config&) {}},
      {"", [](Config&) {}},
      {"# only a comment\n\n   # and another\n", [](Config&) {}},
      {"---\n", [](Config&) {}},
      {"port: 1\n---\nport: 2\n", [](Config& c) { c.Port = 1; }},
      {"filters:\n  device_include: 'veth.*|eth[0-9]+'\n  netns_exclude: ci-.*\n"
       "collectors:\n  flow_classes: false\n  qdisc_htb: true\n  class: ~\n",
       [](Config& c) {
         c.Collection.DeviceInclude = "veth.*|eth[0-9]+";
         c.Collection.NetnsExclude = "ci-.*";
         // The null entry for class is left out, whereas false is stored: a collector switched off
         // is distinct from one without a value.
         c.Collection.Collectors = {{"flow_classes", false}, {"qdisc_htb", true}};
       }},
      {"namespaces:\n  processes: true\n  dirs: [/var/run/docker/netns, /run/other]\n"
       "  pods_log_dir: /srv/pods\n",
       [](Config& c) {
         // The processes key is kept among the collectors under the name netns.processes, while
         // dirs and pods_log_dir fill fields of their own.
         c.Collection.Collectors = {{"netns.processes", true}};
         c.Collection.NetnsDirs = {"/var/run/docker/netns", "/run/other"};
         c.Collection.PodsLogDir = "/srv/pods";
       }},
      {"namespaces: {processes: true}\ncollectors: {netns.processes: false}\n",
       [](Config& c) {
         // Both sections set the same entry, and the value under collectors replaces the true from
         // namespaces.
         c.Collection.Collectors = {{"netns.processes", false}};
       }},
      {"filters: {device_exclude: '', netns_include: \"a\"}\ncollectors: {}\n",
       [](Config& c) { c.Collection.NetnsInclude = "a"; }},
      {"log:\n  level: warn\n  log_path: /var/log/other.log\n  max_size: 5MiB\n  max_age: 1h30m\n"
       "address: \"::1\"\nport: 8080\nmetricsPath: /stats\n",
       [](Config& c) {
         c.Logging = {"warn", "/var/log/other.log", "5MiB", std::chrono::minutes(90)};
         c.Address = "::1";
         c.Port = 8080;
         c.MetricsPath = "/stats";
       }},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("shaperstat.yaml", c.yaml);
    // The log, settings and file state are created anew for each case, so nothing carries over
    // from the previous file.
    LogCapture log;
    Config config;
    FileState state;
    loadConfig(path, config, state);
    Config expected;
    // Starting from the defaults means that settings the case does not touch are checked as well.
    c.change(expected);
    EXPECT_EQ(Fields(config), Fields(expected)) << c.yaml;
    EXPECT_TRUE(state.InForce()) << c.yaml;
    // ElementsAre matches the complete list in order, so an extra line, say a warning about an
    // unknown key, would fail the case.
    EXPECT_THAT(log.Lines(), ElementsAre("info: Loaded config file from: " + path,
                                         "info: CommonConfig file loaded"))
        << c.yaml;
  }
}

// A document nested past the YAML parser's depth limit.
const std::string kDeeplyNested = "port: " + std::string(3000, '[') + std::string(3000, ']') + "\n";

// The error is matched as a prefix, which lets the cases that end in a column number leave the
// rest of the message open.
struct RejectedCase {
  const char* yaml;
  const char* error;  // the decoder's error after "Failed to parse config file: "
};

// Several cases place a valid setting before the bad one, such as address ahead of "port: abc".
// Decoding straight into the caller's Config would leave that address behind and fail the
// comparison with the defaults.
TEST(LoadConfig, AppliesNothingWhenAnyValueCannotBeDecoded) {
  const RejectedCase cases[] = {
      {"address: 0.0.0.0\nport: abc\n",
       "yaml: line 2: cannot decode \"abc\" as an integer for key \"port\""},
      {"address: 0.0.0.0\nport: \"9100\"\n",
       "yaml: line 2: cannot decode \"9100\" as an integer for key \"port\""},
      {"metricsPath: /m\nport: 9100.5\n",
       "yaml: line 2: cannot decode \"9100.5\" as an integer for key \"port\""},
      {"port: 9100\naddress: [a, b]\n",
       "yaml: line 2: cannot decode a sequence as text for key \"address\""},
      {"port: 9100\nlog:\n  max_age: 1.5\n  level: info\n",
       "yaml: line 3: key \"max_age\": time: missing unit in duration \"1.5\""},
      {"port: 9100\nlog:\n  max_age: \"86400\"\n",
       "yaml: line 3: key \"max_age\": time: missing unit in duration \"86400\""},
      {"port: 9100\nlog: verbose\n",
       "yaml: line 2: cannot decode \"verbose\" into the log settings"},
      {"just text\n", "yaml: line 1: cannot decode \"just text\" into the configuration"},
      {"port: 9100\ncollectors:\n  qdisc: maybe\n",
       "yaml: line 3: cannot decode \"maybe\" as a boolean for key \"qdisc\""},
      {"port: 9100\ncollectors: [qdisc]\n",
       "yaml: line 2: cannot decode a sequence as a mapping of collector names to booleans for key "
       "\"collectors\""},
      {"port: 9100\nfilters:\n  device_include: [a]\n",
       "yaml: line 3: cannot decode a sequence as text for key \"device_include\""},
      {"port: 9100\nfilters: eth0\n", "yaml: line 2: cannot decode \"eth0\" into the filters"},
      {"namespaces:\n  dirs: /var/run/docker/netns\n",
       "yaml: line 2: cannot decode \"/var/run/docker/netns\" as a sequence of texts for key "
       "\"dirs\""},
      {"port: 9100\naddress: [unclosed\n", "yaml: line 3, column 1: "},
      // yaml-cpp's own text for this is "bad file".
      {kDeeplyNested.c_str(), "yaml: line 1, column "},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("shaperstat.yaml", c.yaml);
    LogCapture log;
    Config config;
    FileState state;
    loadConfig(path, config, state);
    EXPECT_EQ(Fields(config), Fields(Config{})) << c.yaml;
    EXPECT_FALSE(state.InForce()) << c.yaml;
    EXPECT_THAT(
        log.Lines(),
        ElementsAre(StartsWith(std::string("error: Failed to parse config file: ") + c.error),
                    "info: Use default config"))
        << c.yaml;
    const std::vector<std::string> lines = log.Lines();
    // Calling front() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().find("bad file"), std::string::npos) << c.yaml;
    // Compares two truth values: the nesting message must appear for the deeply nested document
    // and for no other case. With a std::string on one side, == compares characters and not
    // pointers.
    EXPECT_EQ(c.yaml == kDeeplyNested,
              lines.front().find(": nested too deeply: ") != std::string::npos)
        << c.yaml;
  }
}

TEST(LoadConfig, KeepsTheDefaultsWhenTheFileCannotBeRead) {
  const TempDir dir;
  struct Case {
    std::string path;
    std::string error;
    bool in_force;  // only a missing file leaves nothing on disk unapplied
  };
  const std::string missing = (dir.path() / "missing.yaml").string();
  const std::string directory = dir.path().string();
  const std::string fifo = (dir.path() / "fifo.yaml").string();
  // A plain open for reading blocks on a pipe that has no writer, so a loader without a guard
  // against this would hang the test instead of reporting an error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A valid document, one byte past the limit.
  const std::string padding(kMaxConfigFileBytes + 1 - std::string_view("port: 9100\n").size(), '#');
  // The padding forms one YAML comment of 1048577 - 11 = 1048566 characters after the 11 bytes of
  // the port line. The text itself is valid, so a port still at its default shows that the size
  // caused the refusal.
  const std::string oversized = dir.Write("big.yaml", "port: 9100\n" + padding);
  const Case cases[] = {
      {missing, "open " + missing + ": no such file or directory", true},
      {directory, "read " + directory + ": is a directory", false},
      {fifo, "open " + fifo + ": not a regular file", false},
      {"/dev/zero", "open /dev/zero: not a regular file", false},
      {oversized, "read " + oversized + ": larger than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Config config;
    FileState state;
    loadConfig(c.path, config, state);
    EXPECT_EQ(Fields(config), Fields(Config{})) << c.path;
    EXPECT_EQ(state.InForce(), c.in_force) << c.path;
    EXPECT_THAT(log.Lines(), ElementsAre("error: Failed to read config file: " + c.error,
                                         "info: Use default config"));
  }
}

// Counterpart of the oversized case: 11 bytes plus 1048565 of padding make exactly 1048576, which
// must still load. Together the two tests fix the limit as inclusive.
TEST(LoadConfig, ReadsAFileOfExactlyTheLimit) {
  const TempDir dir;
  const std::string padding(kMaxConfigFileBytes - std::string_view("port: 9100\n").size(), '#');
  const std::string path = dir.Write("limit.yaml", "port: 9100\n" + padding);
  LogCapture log;
  Config config;
  FileState state;
  loadConfig(path, config, state);
  EXPECT_EQ(config.Port, 9100);
  EXPECT_TRUE(state.InForce());
}

TEST(LoadConfig, ReportsAFileWithoutReadPermission) {
  // Under root the open would succeed despite mode 0 and the expected error would never be logged.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file regardless of its permissions";
  const TempDir dir;
  const std::string path = dir.Write("shaperstat.yaml", "port: 9100\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  LogCapture log;
  Config config;
  FileState state;
  loadConfig(path, config, state);
  EXPECT_EQ(config.Port, Config{}.Port);
  // Unlike a missing file, this one exists with content that was not applied, so it does not count
  // as in force.
  EXPECT_FALSE(state.InForce());
  EXPECT_THAT(log.Lines(),
              ElementsAre("error: Failed to read config file: open " + path + ": permission denied",
                          "info: Use default config"));
}

}  // namespace
}  // namespace shaperstat::config
