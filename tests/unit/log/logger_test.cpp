/*
 * Tests the process-wide logger end to end: a test initialises it, logs through the macros, then
 * reads back the file or the captured output. File lines are split into fields by a small parser,
 * and their times are checked for shape and blanked, so whole lists of lines can be compared. The
 * shape check has a test of its own. Since the logger outlives a test, the fixture puts the
 * default log back at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "log/file_rotator.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

namespace shaperstat::log {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
namespace fs = std::filesystem;

// One line of the file log, taken apart: "[LEVEL] TIME  [FILE:LINE]:  MESSAGE".
struct FileLogLine {
  std::string level;
  std::string time;
  std::string file;
  int line = 0;
  std::string message;

  // Compares the time as well, so expected lines leave it empty and the parsed ones must pass
  // through WithoutTimes first.
  bool operator==(const FileLogLine&) const = default;
};

// Lets GoogleTest print readable lines when a comparison fails; it is found because it shares the
// namespace of the type.
std::ostream& operator<<(std::ostream& out, const FileLogLine& line) {
  return out << "{" << line.level << "|" << line.time << "|" << line.file << ":" << line.line << "|"
             << line.message << "}";
}

// One entry per line of `text`; a line that is not a log line (the empty line after a
// message ending in a line end) keeps only its text, as the message.
std::vector<FileLogLine> ParseFileLog(const std::string& text) {
  std::vector<FileLogLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view raw(text.data() + start,
                         (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    FileLogLine parsed;
    // Worked example: in "[INFO] 2024-03-01T12:00:00Z  [a.cpp:7]:  m" these are 5, 27 and 37. The
    // level is then 4 characters from 1, the time 20 from 7, the caller 7 from 30, and the message
    // starts at 41.
    std::size_t level_end = raw.find("] ");
    std::size_t time_end = raw.find("  [");
    std::size_t caller_end = raw.find("]:  ");
    if (raw.empty() || raw[0] != '[' || level_end == std::string_view::npos ||
        time_end == std::string_view::npos || caller_end == std::string_view::npos) {
      parsed.message = raw;
      lines.push_back(parsed);
      continue;
    }
    std::string_view caller = raw.substr(time_end + 3, caller_end - time_end - 3);
    // The last colon separates the line number, so a path that contains colons stays whole.
    std::size_t colon = caller.rfind(':');
    parsed.level = raw.substr(1, level_end - 1);
    parsed.time = raw.substr(level_end + 2, time_end - level_end - 2);
    parsed.file = caller.substr(0, colon);
    parsed.line = std::atoi(std::string(caller.substr(colon + 1)).c_str());
    parsed.message = raw.substr(caller_end + 4);
    lines.push_back(parsed);
  }
  return lines;
}

// "2024-03-01T12:00:00.5+05:30": RFC 3339, fraction without trailing zeros.
bool IsRfc3339Nano(std::string_view time) {
  auto digits = [&](std::size_t at, std::size_t count) {
    if (at + count > time.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(time[i]))) return false;
    }
    return true;
  };
  const std::pair<std::size_t, char> separators[] = {
      {4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}};
  // Nineteen characters of date and time plus at least one for the zone. The minimum length also
  // makes the separator positions and the first character after the seconds valid to read.
  if (time.size() < 20 || !digits(0, 4) || !digits(5, 2) || !digits(8, 2) || !digits(11, 2) ||
      !digits(14, 2) || !digits(17, 2)) {
    return false;
  }
  for (auto [at, separator] : separators) {
    if (time[at] != separator) return false;
  }
  std::string_view rest = time.substr(19);
  if (rest[0] == '.') {
    // Counts the dot too, so 1 means no digits at all and 10 means the full nine.
    std::size_t count = 1;
    while (count < rest.size() && std::isdigit(static_cast<unsigned char>(rest[count]))) ++count;
    if (count == 1 || count > 10 || rest[count - 1] == '0') return false;
    rest = rest.substr(count);
  }
  if (rest == "Z") return true;
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(rest[1])) &&
         std::isdigit(static_cast<unsigned char>(rest[2])) &&
         std::isdigit(static_cast<unsigned char>(rest[4])) &&
         std::isdigit(static_cast<unsigned char>(rest[5]));
}

// The parsed lines with their times checked and then blanked out for comparison.
std::vector<FileLogLine> WithoutTimes(std::vector<FileLogLine> lines) {
  for (auto& line : lines) {
    // A line without a level did not parse as a log line and has no time to check.
    if (line.level.empty()) continue;
    EXPECT_TRUE(IsRfc3339Nano(line.time)) << line.time;
    line.time.clear();
  }
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before the temporary directory member is destroyed, so the logger is switched back while
  // the directory still exists.
  ~LoggerTest() override { InitDefaultLog(); }

  fs::path LogPath() const { return dir_.path() / "logs" / "shaperstat.log"; }
  void InitFileLog(std::string_view level) {
    // Both limits are far beyond what a test writes, so nothing rotates and LogLines finds the
    // whole log in one file.
    Init(NewFileRotator(LogPath().string(), 10'000'000, 168h), level);
  }
  std::vector<FileLogLine> LogLines() const {
    return WithoutTimes(ParseFileLog(ReadFile(LogPath())));
  }

  TempDir dir_;
};

TEST(Rfc3339CheckTest, TellsGoodFromBadTimes) {
  EXPECT_TRUE(IsRfc3339Nano("2024-03-01T12:00:00Z"));
  EXPECT_TRUE(IsRfc3339Nano("2024-03-01T12:00:00.123456789-08:00"));
  EXPECT_FALSE(IsRfc3339Nano("2024-03-01T12:00:00.50Z"));
  EXPECT_FALSE(IsRfc3339Nano("2024-03-01 12:00:00Z"));
  EXPECT_FALSE(IsRfc3339Nano("2024-03-01T12:00:00+0800"));
}

struct LevelCase {
  std::string word;
  spdlog::level::level_enum level;
  bool complains;
};

TEST_F(LoggerTest, LevelWords) {
  const LevelCase cases[] = {
      {"debug", spdlog::level::debug, false}, {"DEBUG", spdlog::level::debug, false},
      {"Debug", spdlog::level::debug, false}, {"info", spdlog::level::info, false},
      {"INFO", spdlog::level::info, false},   {"warn", spdlog::level::warn, false},
      {"Warning", spdlog::level::warn, true}, {"error", spdlog::level::warn, true},
      {"", spdlog::level::warn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Has to precede the initialisation, which makes the directory anew and may already write the
    // two complaints. Without it, lines from the previous word would be counted again.
    fs::remove_all(LogPath().parent_path());
    InitFileLog(c.word);
    EXPECT_EQ(spdlog::default_logger_raw()->level(), c.level);
    if (!c.complains) {
      // The file appears with its first line, so its absence proves that nothing was logged.
      EXPECT_FALSE(fs::exists(LogPath())) << ReadFile(LogPath());
      continue;
    }
    // The complaint quotes the word in lower case; "Warning" is the one rejected word here that
    // contains capitals.
    std::string lowered = c.word == "Warning" ? "warning" : c.word;
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "WARNING");
    EXPECT_EQ(lines[0].message, "unknown log level: " + lowered + ", use default level: warn");
    EXPECT_EQ(lines[1].level, "WARNING");
    EXPECT_EQ(lines[1].message, "support level is [debug,info,warn]");
    EXPECT_THAT(lines[0].file, ::testing::EndsWith("log/default_log.cpp"));
    EXPECT_GT(lines[0].line, 0);
  }
}

TEST_F(LoggerTest, FileLogWritesFormattedLinesAtTheThresholdOnly) {
  CaptureStderr();
  InitFileLog("warn");
  SLOG_INFO("Server is running on {}", ":9062");
  SLOG_DEBUG("not {}", "written");
  // Must stay directly above the logging call, because the expected caller line is computed as the
  // next one.
  int error_line = __LINE__ + 1;
  SLOG_ERROR("ListenAndServe Error: {}\n", "closed");
  int warn_line = __LINE__ + 1;
  SLOG_WARN("collector {} failed", 3);
  EXPECT_EQ(GetCapturedStderr(), "") << "standard error no longer receives lines";
  // The error message ends in its own line end, which leaves the empty second entry.
  const std::vector<FileLogLine> expected = {
      {"ERROR", "", __FILE__, error_line, "ListenAndServe Error: closed"},
      {"", "", "", 0, ""},
      {"WARNING", "", __FILE__, warn_line, "collector 3 failed"},
  };
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(LoggerTest, ValuesWithLineEndsStayOnTheirLine) {
  InitFileLog("info");
  int line = __LINE__ + 1;
  // The closing bracket follows the value, so even the value's last line end is inside the message
  // and gets escaped.
  SLOG_WARN("get netns list: [{}]", "a\nb\r\n");
  const std::vector<FileLogLine> expected = {
      {"WARNING", "", __FILE__, line, "get netns list: [a\\nb\\r\\n]"}};
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(LoggerTest, DebugLevelPassesEveryLine) {
  InitFileLog("debug");
  int line = __LINE__ + 1;
  SLOG_DEBUG("rateLimitInterval: {}, rateLimitSize: {}", "1s", 100);
  const std::vector<FileLogLine> expected = {
      {"DEBUG", "", __FILE__, line, "rateLimitInterval: 1s, rateLimitSize: 100"}};
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(LoggerTest, LogOutputWritesStandardOutputAndTheLog) {
  InitFileLog("info");
  CaptureStdout();
  LogOutput("Shutting down {}...", "server");
  EXPECT_EQ(GetCapturedStdout(), "Shutting down server...");
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "Shutting down server...");
  // The caller is the helper's own source file, not this test, because the log call sits inside
  // LogOutput.
  EXPECT_THAT(lines[0].file, ::testing::EndsWith("log/output.cpp"));
}

TEST_F(LoggerTest, UnwritableLogIsReportedOnStandardErrorAndLoggingGoesOn) {
  testing::WriteFile(dir_.path() / "plain", "a regular file\n");
  fs::path path = dir_.path() / "plain" / "x.log";
  Init(NewFileRotator(path.string(), 100, 1h), "info");
  CaptureStderr();
  SLOG_ERROR("first");
  SLOG_INFO("second");
  std::string report = "Failed to write to log, stat " + path.string() + ": not a directory\n";
  // One report per line: the second call is still attempted after the first one failed.
  EXPECT_EQ(GetCapturedStderr(), report + report);
}

TEST_F(LoggerTest, DefaultLogIsPlainOnStandardErrorAtInfo) {
  InitFileLog("debug");
  InitDefaultLog();
  // The repeated call checks that initialising twice does not print each line twice. The earlier
  // debug level must not survive either, so "hidden" stays out.
  InitDefaultLog();
  CaptureStderr();
  SLOG_INFO("listening on {}", 9062);
  SLOG_DEBUG("hidden");
  SLOG_WARN("careful");
  EXPECT_EQ(GetCapturedStderr(), "[info] listening on 9062\n[warning] careful\n");
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LoggerTest, InitWithoutRotatorOnlyChangesTheLevel) {
  InitDefaultLog();
  // Without a rotator the lines keep going to standard error in the plain format.
  Init(nullptr, "debug");
  CaptureStderr();
  SLOG_DEBUG("shown");
  EXPECT_EQ(GetCapturedStderr(), "[debug] shown\n");
}

}  // namespace
}  // namespace shaperstat::log
