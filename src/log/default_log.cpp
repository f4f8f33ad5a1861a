#include "log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

namespace shaperstat::log {

void InitDefaultLog() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("shaperstat", sink);
  logger->set_pattern("[%l] %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

}  // namespace shaperstat::log
