#pragma once
// The line layouts of the logger. The file log's line reads
//   [LEVEL] <RFC 3339 time>  [<file>:<line>]:  <message>
// (the caller group is left out when the line has no caller); the start-up
// log's line is "[level] message". In both, control characters inside the
// message are escaped, so a value holding a line end cannot split a line.

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace shaperstat::log {

using Clock = std::chrono::system_clock;

// The file log's formatter.
std::unique_ptr<spdlog::formatter> NewFileLineFormatter();
// The start-up log's formatter: no time, no caller.
std::unique_ptr<spdlog::formatter> NewStartupLineFormatter();

// "ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "FATAL"; "UNKNOWN" otherwise.
std::string_view LevelName(spdlog::level::level_enum level);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, none when
// zero) and the zone as "Z" or a signed hh:mm offset, at the given offset from UTC.
std::string FormatRfc3339Nano(Clock::time_point time, std::chrono::seconds utc_offset);
// The same in the process's local time zone.
std::string FormatRfc3339NanoLocal(Clock::time_point time);

// The message with its control characters escaped (\n, \t, \x1b ...), except
// one line end at its very end, which the program's own texts use to leave
// an empty line after theirs.
std::string EscapedMessage(std::string_view message);

}  // namespace shaperstat::log
