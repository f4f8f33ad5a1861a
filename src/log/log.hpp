#pragma once
// The process-wide logger. Every line of the program goes through these macros,
// which record the calling file and line for the file log's formatter.

#include <spdlog/spdlog.h>

#define SLOG_AT(level, ...) \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), level, __VA_ARGS__)
#define SLOG_DEBUG(...) SLOG_AT(spdlog::level::debug, __VA_ARGS__)
#define SLOG_INFO(...) SLOG_AT(spdlog::level::info, __VA_ARGS__)
#define SLOG_WARN(...) SLOG_AT(spdlog::level::warn, __VA_ARGS__)
#define SLOG_ERROR(...) SLOG_AT(spdlog::level::err, __VA_ARGS__)

namespace shaperstat::log {

// Start-up log: plain lines without time stamps on standard error, level info.
void InitDefaultLog();

}  // namespace shaperstat::log
