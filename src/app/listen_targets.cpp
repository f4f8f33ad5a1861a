#include "app/listen_targets.hpp"

#include <fmt/format.h>

#include "http/socket_activation.hpp"

namespace shaperstat::app {

std::vector<std::string> ListenAddresses(const config::Options& options,
                                         const config::Config& common) {
  if (options.web_systemd_socket) return {};
  if (!options.web_listen_addresses.empty()) return options.web_listen_addresses;
  return {fmt::format("{}:{}", common.Address, common.Port)};
}

Result<http::ListenOn> ListenTargets(const config::Options& options, const config::Config& common) {
  http::ListenOn targets{.addresses = ListenAddresses(options, common), .sockets = {}};
  if (options.web_systemd_socket) {
    auto sockets = http::ServiceManagerSockets();
    if (!sockets) return sockets.error();
    targets.sockets = std::move(sockets).value();
  }
  return targets;
}

}  // namespace shaperstat::app
