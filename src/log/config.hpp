#pragma once
// The logging configuration: the `log` mapping of the configuration file.

#include <chrono>
#include <string>

namespace shaperstat::log {

struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/shaperstat.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

}  // namespace shaperstat::log
