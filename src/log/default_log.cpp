#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "log/file_rotator.hpp"
#include "log/formatter.hpp"
#include "log/log.hpp"

namespace shaperstat::log {
namespace {

struct LevelWord {
  std::string_view word;
  spdlog::level::level_enum level;
};

constexpr LevelWord kLevelWords[] = {
    {"info", spdlog::level::info},
    {"warn", spdlog::level::warn},
    {"debug", spdlog::level::debug},
};

std::string Lowered(std::string_view word) {
  std::string lowered(word);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char letter) { return std::tolower(letter); });
  return lowered;
}

// The one logger of the process. It is changed in place, never replaced, so
// that the pointer the SLOG_* macros use stays valid.
spdlog::logger& Logger() {
  if (!spdlog::default_logger_raw()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("shaperstat"));
  }
  return *spdlog::default_logger_raw();
}

void ReplaceSinks(spdlog::logger& logger, spdlog::sink_ptr sink) {
  logger.sinks().assign({std::move(sink)});
}

}  // namespace

void InitDefaultLog() {
  spdlog::logger& logger = Logger();
  ReplaceSinks(logger, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  Init(nullptr, "info");
  logger.set_formatter(NewStartupLineFormatter());
}

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level_word) {
  spdlog::logger& logger = Logger();
  // Every line reaches the output at once, so a crash loses nothing logged.
  logger.flush_on(spdlog::level::trace);
  if (rotator) {
    rotator->set_formatter(NewFileLineFormatter());
    ReplaceSinks(logger, std::move(rotator));
  }
  std::string lowered = Lowered(level_word);
  auto known = std::find_if(std::begin(kLevelWords), std::end(kLevelWords),
                            [&](const LevelWord& entry) { return entry.word == lowered; });
  if (known != std::end(kLevelWords)) {
    logger.set_level(known->level);
    return;
  }
  logger.set_level(spdlog::level::warn);
  SLOG_WARN("unknown log level: {}, use default level: warn", lowered);
  SLOG_WARN("support level is [debug,info,warn]");
}

}  // namespace shaperstat::log
