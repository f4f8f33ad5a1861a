/*
 * Checks the text that the two log formatters produce, along with the level names and time stamps
 * they are made of. Messages go through a real spdlog record with a fixed time, so whole lines can
 * be compared literally. One table of cases feeds both formatters, which keeps their escaping
 * rules in step. Local time depends on the TZ variable, so the tests that format it set a zone for
 * their own scope.
 */
#include "log/formatter.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace shaperstat::log {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

// Noon UTC, since sys_days counts from midnight UTC; the expected strings below are derived from
// it.
const Clock::time_point kNoon = sys_days{2024y / March / 1} + 12h;

std::string FormatLine(const spdlog::formatter& formatter, std::string_view message,
                       spdlog::level::level_enum level = spdlog::level::info,
                       const spdlog::source_loc& source = {"src/app/server.cpp", 42, "SetUp"}) {
  spdlog::details::log_msg msg(source, "test", level, message);
  // Replaces the current time that the record took on construction. The half second shows up as
  // ".5" in the file log lines.
  msg.time = kNoon + 500ms;
  // Through a copy, as the logger's sinks hold their own.
  std::unique_ptr<spdlog::formatter> copy = formatter.clone();
  spdlog::memory_buf_t out;
  copy->format(msg, out);
  return fmt::to_string(out);
}

struct LineCase {
  std::string name;
  std::string message;
  spdlog::level::level_enum level;
  spdlog::source_loc source;
  std::string file_line;     // the file log's line
  std::string startup_line;  // the start-up log's line
};

const spdlog::source_loc kCaller{"src/app/server.cpp", 42, "SetUp"};

std::vector<LineCase> LineCases() {
  // One line end at the very end of a message is kept and gives an empty line after it; control
  // characters before that are escaped. In the case ending in "\r\n", the carriage return is
  // escaped and the line end stays. That string is built with an explicit length of 13 because its
  // embedded zero byte would otherwise cut it short.
  return {
      {"WithCaller", "Server is running on :9062", spdlog::level::info, kCaller,
       "[INFO] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  Server is running on :9062\n",
       "[info] Server is running on :9062\n"},
      {"NoCallerDropsTheCallerGroup",
       "m",
       spdlog::level::debug,
       {},
       "[DEBUG] 2024-03-01T12:00:00.5Z  :  m\n",
       "[debug] m\n"},
      {"PlaceholdersInTheMessageStay", "%N %J %K %Q %v %levelname%", spdlog::level::warn, kCaller,
       "[WARNING] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  %N %J %K %Q %v %levelname%\n",
       "[warning] %N %J %K %Q %v %levelname%\n"},
      {"FinalLineEndIsKept", "ListenAndServe Error: closed\n", spdlog::level::err, kCaller,
       "[ERROR] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  ListenAndServe Error: "
       "closed\n\n",
       "[error] ListenAndServe Error: closed\n\n"},
      {"LineEndInsideAValueIsEscaped", "get netns list: [a\nb]", spdlog::level::warn, kCaller,
       "[WARNING] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  get netns list: [a\\nb]\n",
       "[warning] get netns list: [a\\nb]\n"},
      {"OtherControlCharactersAreEscaped", std::string("x\r\ty\x1b[2J\0z\x7f\r\n", 13),
       spdlog::level::info, kCaller,
       "[INFO] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  "
       "x\\r\\ty\\x1b[2J\\x00z\\x7f\\r\n\n",
       "[info] x\\r\\ty\\x1b[2J\\x00z\\x7f\\r\n\n"},
      {"TextBeyondAsciiIsKept", "caf\xc3\xa9 \xff", spdlog::level::info, kCaller,
       "[INFO] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  caf\xc3\xa9 \xff\n",
       "[info] caf\xc3\xa9 \xff\n"},
  };
}

class LineTest : public ::testing::TestWithParam<LineCase> {
 protected:
  // As a fixture member it sets the zone before the test body runs and restores it afterwards.
  ScopedTimeZone utc_{"UTC0"};
};

TEST_P(LineTest, FileLog) {
  const LineCase& c = GetParam();
  EXPECT_EQ(FormatLine(*NewFileLineFormatter(), c.message, c.level, c.source), c.file_line);
}

TEST_P(LineTest, StartupLog) {
  const LineCase& c = GetParam();
  EXPECT_EQ(FormatLine(*NewStartupLineFormatter(), c.message, c.level, c.source), c.startup_line);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return info.param.name; });

TEST(LineTest, FileLogTimeIsLocal) {
  // POSIX zone strings count hours west of Greenwich, so "-5:30" means five and a half hours ahead
  // of UTC: 12:00 becomes 17:30.
  ScopedTimeZone india("IST-5:30");
  EXPECT_EQ(FormatLine(*NewFileLineFormatter(), "m"),
            "[INFO] 2024-03-01T17:30:00.5+05:30  [src/app/server.cpp:42]:  m\n");
}

// The last two cases cover values without a name of their own, one of them outside the
// enumeration.
TEST(LevelNameTest, NamesEveryLevel) {
  const std::pair<spdlog::level::level_enum, std::string_view> cases[] = {
      {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"},
      {spdlog::level::info, "INFO"},   {spdlog::level::warn, "WARNING"},
      {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "FATAL"},
      {spdlog::level::off, "UNKNOWN"}, {static_cast<spdlog::level::level_enum>(42), "UNKNOWN"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(level), name);
}

TEST(Rfc3339Test, TrimsTheFractionAndWritesTheZone) {
  struct Case {
    Clock::time_point time;
    seconds offset;
    std::string expected;
  };
  // The offset moves the clock as well as the suffix: 12:00 at -03:45 prints as 08:15. Zeros are
  // trimmed only at the end of the fraction, so 10 ms gives ".01". The last case lies before the
  // epoch, where the seconds must round down: -250 ms is 59.75 of the previous minute, not a
  // negative fraction.
  const Case cases[] = {
      {kNoon, 0s, "2024-03-01T12:00:00Z"},
      {kNoon + 500ms, 0s, "2024-03-01T12:00:00.5Z"},
      {kNoon + 123456789ns, 0s, "2024-03-01T12:00:00.123456789Z"},
      {kNoon + 1us, 0s, "2024-03-01T12:00:00.000001Z"},
      {kNoon, 5h + 30min, "2024-03-01T17:30:00+05:30"},
      {kNoon + 10ms, -8h, "2024-03-01T04:00:00.01-08:00"},
      {kNoon, -(3h + 45min), "2024-03-01T08:15:00-03:45"},
      {Clock::time_point{} - 250ms, 0s, "1969-12-31T23:59:59.75Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339Nano(c.time, c.offset), c.expected);
}

TEST(Rfc3339Test, UsesTheLocalZone) {
  const std::pair<const char*, std::string> cases[] = {
      {"UTC0", "2024-03-01T12:00:00.5Z"},
      {"IST-5:30", "2024-03-01T17:30:00.5+05:30"},
      {"PST8", "2024-03-01T04:00:00.5-08:00"},
  };
  for (const auto& [zone, expected] : cases) {
    // Ends with each iteration, so the zones do not pile up and the original one is back after the
    // loop.
    ScopedTimeZone scoped(zone);
    EXPECT_EQ(FormatRfc3339NanoLocal(kNoon + 500ms), expected) << zone;
  }
}

}  // namespace
}  // namespace shaperstat::log
