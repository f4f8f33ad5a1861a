#pragma once
// Where the server takes connections: the --web.listen-address values, the
// configuration file's address and port when none is given, or the sockets
// systemd passes with --web.systemd-socket.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"
#include "http/listener.hpp"

namespace shaperstat::app {

// The addresses to bind, in the order given.
std::vector<std::string> ListenAddresses(const config::Options& options,
                                         const config::Config& common);

// The addresses, or the service manager's sockets instead.
Result<http::ListenOn> ListenTargets(const config::Options& options, const config::Config& common);

}  // namespace shaperstat::app
