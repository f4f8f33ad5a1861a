#pragma once
// The process-wide logger. Every line of the program goes through these macros,
// which record the calling file and line for the file log's formatter.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>
#include <utility>

#define SLOG_AT(level, ...) SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), level, __VA_ARGS__)
#define SLOG_DEBUG(...) SLOG_AT(spdlog::level::debug, __VA_ARGS__)
#define SLOG_INFO(...) SLOG_AT(spdlog::level::info, __VA_ARGS__)
#define SLOG_WARN(...) SLOG_AT(spdlog::level::warn, __VA_ARGS__)
#define SLOG_ERROR(...) SLOG_AT(spdlog::level::err, __VA_ARGS__)

namespace shaperstat::log {

class FileRotator;

// Start-up log: plain lines without time stamps on standard error, level info
// ("[info] message"). May be called more than once.
void InitDefaultLog();

// File log: with a rotator, lines go to it only, in the Formatter's layout with
// the caller's file and line; without one, output and layout stay as they are.
// The level word (any case) is "debug", "info" or "warn"; any other word sets
// warn and logs two warning lines saying so. Call it during set-up, before
// other threads log: the output is swapped without a lock.
void Init(std::shared_ptr<FileRotator> rotator, std::string_view level_word);

// Writes `text` to standard output as it is, then logs it at info level.
void LogOutputText(std::string_view text);

template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  LogOutputText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace shaperstat::log
