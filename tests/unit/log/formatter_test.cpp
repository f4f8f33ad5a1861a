#include "log/formatter.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace shaperstat::log {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

const Clock::time_point kNoon = sys_days{2024y / March / 1} + 12h;

Entry MakeEntry(std::string message, spdlog::level::level_enum level = spdlog::level::info) {
  return Entry{.time = kNoon + 500ms,
               .level = level,
               .message = std::move(message),
               .fields = {},
               .caller = Caller{.file = "src/app/server.cpp", .line = 42}};
}

struct FormatCase {
  std::string name;
  Formatter formatter;
  Entry entry;
  std::string expected;
};

Entry WithoutCaller(Entry entry) {
  entry.caller.reset();
  return entry;
}

Entry WithFields(Entry entry) {
  entry.fields = {{"peer", FieldValue(std::string("10.0.0.1"))},
                  {"tls", FieldValue(true)},
                  {"count", FieldValue(std::int64_t{-7})},
                  {"at", FieldValue(kNoon + 250ms)}};
  return entry;
}

std::vector<FormatCase> FormatCases() {
  return {
      {"DefaultsWithCaller",
       {},
       MakeEntry("Server is running on :9062"),
       "[INFO] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  Server is running on :9062\n"},
      {"NoCallerDropsTheCallerGroup",
       {},
       WithoutCaller(MakeEntry("m")),
       "[INFO] 2024-03-01T12:00:00.5Z  :  m\n"},
      {"FieldsPileUpBeforeTheMessage",
       {},
       WithFields(MakeEntry("m", spdlog::level::debug)),
       "[DEBUG] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]: peer=10.0.0.1 tls=true count=-7 "
       "at=2024-03-01 12:00:00.25 +0000 UTC  m\n"},
      {"PlaceholdersInTheMessageStay",
       {},
       MakeEntry("%levelname% %time% %extends% %filename%", spdlog::level::warn),
       "[WARNING] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  %levelname% %time% "
       "%extends% %filename%\n"},
      {"MessageLineEndIsKept",
       {},
       MakeEntry("ListenAndServe Error: closed\n", spdlog::level::err),
       "[ERROR] 2024-03-01T12:00:00.5Z  [src/app/server.cpp:42]:  ListenAndServe Error: "
       "closed\n\n"},
      {"TemplateWithoutExtendsOrTime",
       {.TimestampFormat = "", .LogFormat = "%levelname%: %message%"},
       WithFields(MakeEntry("m")),
       "INFO: m"},
      {"TimestampLayout",
       {.TimestampFormat = "%H:%M:%S", .LogFormat = "%time% %message%"},
       MakeEntry("m"),
       "12:00:00 m"},
      {"LevelWithoutName",
       {.TimestampFormat = "", .LogFormat = "%levelname%"},
       MakeEntry("m", spdlog::level::off),
       "UNKNOWN"},
  };
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  ScopedTimeZone utc_{"UTC0"};
};

TEST_P(FormatTest, BuildsTheLine) {
  EXPECT_EQ(GetParam().formatter.Format(GetParam().entry), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTest, ::testing::ValuesIn(FormatCases()),
                         [](const auto& info) { return info.param.name; });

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
    ScopedTimeZone scoped(zone);
    EXPECT_EQ(FormatRfc3339NanoLocal(kNoon + 500ms), expected) << zone;
  }
}

TEST(FieldTimeTest, WritesOffsetAndZoneName) {
  ScopedTimeZone scoped("IST-5:30");
  EXPECT_EQ(FormatFieldTime(kNoon + 1500ms), "2024-03-01 17:30:01.5 +0530 IST");
  EXPECT_EQ(FormatFieldTime(kNoon), "2024-03-01 17:30:00 +0530 IST");
}

std::string FormatThroughLogger(const spdlog::source_loc& source) {
  spdlog::details::log_msg msg(source, "test", spdlog::level::err, "boom");
  msg.time = kNoon;
  LineFormatter formatter(Formatter{});
  std::unique_ptr<spdlog::formatter> copy = formatter.clone();
  spdlog::memory_buf_t out;
  copy->format(msg, out);
  return fmt::to_string(out);
}

TEST(LineFormatterTest, ReportsTheCallerWhenTheMessageHasOne) {
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(FormatThroughLogger({"src/tc/kernel.cpp", 17, "Dump"}),
            "[ERROR] 2024-03-01T12:00:00Z  [src/tc/kernel.cpp:17]:  boom\n");
  EXPECT_EQ(FormatThroughLogger({}), "[ERROR] 2024-03-01T12:00:00Z  :  boom\n");
}

}  // namespace
}  // namespace shaperstat::log
