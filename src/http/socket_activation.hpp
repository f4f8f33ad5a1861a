#pragma once
// Listening sockets handed over by systemd (socket activation): the service
// manager binds them and passes them from descriptor 3 on, named by the
// LISTEN_FDS and LISTEN_PID variables.

#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace shaperstat::http {

// The sockets passed to this process, each checked to be a listening TCP
// socket; fails when none was passed or one is of another kind.
Result<std::vector<UniqueFd>> ServiceManagerSockets();

}  // namespace shaperstat::http
