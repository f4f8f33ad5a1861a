#pragma once
// The command line: --help/-h, --scrape_uri/-s, --insecure, --config/-c,
// --rate_limit_interval, --rate_limit_size, --use_ratelimit,
// --enable-default-prom-reg, --web.config.file, --web.listen-address (any
// number of times), --web.systemd-socket, the name filters
// --collector.device-include, --collector.device-exclude,
// --collector.netns-include, --collector.netns-exclude, and one switch
// --collector.NAME per collector. Switches are turned off with --no-NAME.

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "config/config.hpp"

namespace shaperstat::config {

// A parser of command lines, made once for the collectors that get a switch
// and used for any number of them: each parse starts afresh, from the options
// it is given.
class CommandLineParser {
 public:
  explicit CommandLineParser(std::span<const CollectorSwitch> collectors = {});
  ~CommandLineParser();
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // Parses as ParseCommandLine does.
  std::optional<int> Parse(int argc, const char* const* argv, Options& options,
                           std::ostream& errors, std::ostream& usage);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Parses the arguments after the program's name into `options`.
//
// Returns nothing when the program goes on with the parsed options, or the
// exit status when it must end: 0 after --help/-h has written the usage to
// `usage`; 1 after one error line, "<program>: error: <problem>, try --help",
// has been written to `errors` (and `options` is left as it was).
// `collectors` are the collectors that get a switch.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, Options& options,
                                    std::ostream& errors, std::ostream& usage,
                                    std::span<const CollectorSwitch> collectors = {});

}  // namespace shaperstat::config
