#include "log/formatter.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace shaperstat::log {
namespace {

void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  if (auto at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
}

struct LocalTime {
  std::tm fields{};
  std::chrono::seconds utc_offset{0};
};

LocalTime ToLocal(Clock::time_point time) {
  std::time_t seconds = Clock::to_time_t(time);
  LocalTime local;
  localtime_r(&seconds, &local.fields);
  local.utc_offset = std::chrono::seconds(local.fields.tm_gmtoff);
  return local;
}

// Nanoseconds within the second, never negative.
std::int64_t SubsecondNanos(Clock::time_point time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return (since_epoch - whole).count();
}

// ".5" for 500000000 ns, "" for 0: nine digits without the trailing zeros.
std::string TrimmedFraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format(".{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

std::string DateTime(const std::tm& fields, std::string_view separator) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", fields.tm_year + 1900,
                     fields.tm_mon + 1, fields.tm_mday, separator, fields.tm_hour, fields.tm_min,
                     fields.tm_sec);
}

std::string FieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(Clock::time_point time) const { return FormatFieldTime(time); }
  };
  return std::visit(Visitor{}, value);
}

std::string StrftimeLocal(Clock::time_point time, const std::string& layout) {
  LocalTime local = ToLocal(time);
  std::array<char, 256> buffer{};
  std::size_t length = std::strftime(buffer.data(), buffer.size(), layout.c_str(), &local.fields);
  return std::string(buffer.data(), length);
}

}  // namespace

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

std::string FormatRfc3339Nano(Clock::time_point time, std::chrono::seconds utc_offset) {
  std::time_t shifted = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time)) +
                        static_cast<std::time_t>(utc_offset.count());
  std::tm fields{};
  gmtime_r(&shifted, &fields);
  std::string zone = "Z";
  if (utc_offset.count() != 0) {
    auto minutes = std::chrono::abs(std::chrono::duration_cast<std::chrono::minutes>(utc_offset));
    zone = fmt::format("{}{:02d}:{:02d}", utc_offset.count() < 0 ? '-' : '+', minutes.count() / 60,
                       minutes.count() % 60);
  }
  return DateTime(fields, "T") + TrimmedFraction(SubsecondNanos(time)) + zone;
}

std::string FormatRfc3339NanoLocal(Clock::time_point time) {
  return FormatRfc3339Nano(time, ToLocal(time).utc_offset);
}

std::string FormatFieldTime(Clock::time_point time) {
  LocalTime local = ToLocal(time);
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local.utc_offset).count();
  auto absolute = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{} {}{:02d}{:02d} {}", DateTime(local.fields, " "),
                     TrimmedFraction(SubsecondNanos(time)), minutes < 0 ? '-' : '+', absolute / 60,
                     absolute % 60, local.fields.tm_zone ? local.fields.tm_zone : "");
}

std::string Formatter::Format(const Entry& entry) const {
  std::string line = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  ReplaceFirst(line, "%time%",
               TimestampFormat.empty() ? FormatRfc3339NanoLocal(entry.time)
                                       : StrftimeLocal(entry.time, TimestampFormat));
  ReplaceFirst(line, "%message%", entry.message);
  ReplaceFirst(line, "%levelname%", LevelName(entry.level));
  if (entry.caller) {
    ReplaceFirst(line, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(line, "%filename%", entry.caller->file);
  } else {
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const auto& [key, value] : entry.fields) {
    ReplaceFirst(line, "%extends%", key + "=" + FieldText(value) + " %extends%");
  }
  ReplaceFirst(line, "%extends%", "");
  return line;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Entry entry{.time = msg.time,
              .level = msg.level,
              .message = std::string(msg.payload.data(), msg.payload.size()),
              .fields = {},
              .caller = std::nullopt};
  if (!msg.source.empty()) {
    entry.caller = Caller{.file = msg.source.filename, .line = msg.source.line};
  }
  std::string line = formatter_.Format(entry);
  dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>(formatter_);
}

}  // namespace shaperstat::log
