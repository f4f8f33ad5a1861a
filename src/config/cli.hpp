#pragma once
// The command line: --help/-h, --scrape_uri/-s, --insecure, --config/-c,
// --rate_limit_interval, --rate_limit_size, --use_ratelimit,
// --enable-default-prom-reg, --web.config.file, --web.listen-address (any
// number of times), --web.systemd-socket, the name filters
// --collector.device-include, --collector.device-exclude,
// --collector.netns-include, --collector.netns-exclude, and one switch
// --collector.NAME per collector. Switches are turned off with --no-NAME.

#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "config/config.hpp"

namespace shaperstat::config {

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
