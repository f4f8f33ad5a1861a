#pragma once
// The file log's line format: a template whose placeholders are filled in from
// one log entry, each on its first occurrence only.

#include <spdlog/formatter.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace shaperstat::log {

using Clock = std::chrono::system_clock;
using FieldValue = std::variant<std::string, bool, std::int64_t, Clock::time_point>;

struct Caller {
  std::string file;
  int line = 0;
};

// One line to be formatted. `caller` is empty when the logger does not report
// callers or the line has none.
struct Entry {
  Clock::time_point time;
  spdlog::level::level_enum level = spdlog::level::info;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::optional<Caller> caller;
};

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

struct Formatter {
  // strftime layout of the time in local time; empty: RFC 3339 with nanoseconds.
  std::string TimestampFormat;
  // Template of the line; empty: kDefaultLogFormat.
  std::string LogFormat;

  std::string Format(const Entry& entry) const;
};

// "ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "FATAL"; "UNKNOWN" otherwise.
std::string_view LevelName(spdlog::level::level_enum level);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, none when
// zero) and the zone as "Z" or a signed hh:mm offset, at the given offset from UTC.
std::string FormatRfc3339Nano(Clock::time_point time, std::chrono::seconds utc_offset);
// The same in the process's local time zone.
std::string FormatRfc3339NanoLocal(Clock::time_point time);
// "2006-01-02 15:04:05.999999999 -0700 MST" in local time: the form of time fields.
std::string FormatFieldTime(Clock::time_point time);

// Adapter that lets the logger format its messages with a Formatter. The
// caller is reported whenever the message carries a source location.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(Formatter formatter) : formatter_(std::move(formatter)) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  Formatter formatter_;
};

}  // namespace shaperstat::log
