#pragma once
// Network namespaces: the names to visit and the creation of sockets inside them.

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace shaperstat::tc {

// Where the named namespaces live, and the name of the program's own namespace.
inline constexpr const char* kDefaultNetNsDir = "/var/run/netns";
inline constexpr const char* kDefaultNamespace = "default";

// The entries of `dir` sorted by byte order (every entry, whatever its
// type). A missing folder is an error of kind kMissing.
Result<std::vector<std::string>> DirectoryEntries(const std::string& dir);

// The entries of `dir` sorted by byte order (every entry, whatever its type),
// then "default". A missing directory yields "default" alone.
Result<std::vector<std::string>> GetNetNameSpaceList(const std::string& dir = kDefaultNetNsDir);

// Opens `dir`/`name` read-only, without blocking, and checks that it is a
// network namespace. Error text: "open <path>: <reason>", or "open <path>: not
// a network namespace" for a FIFO, socket, directory or any other file.
Result<UniqueFd> OpenNetNsFile(const std::string& dir, const std::string& name);

// A NETLINK_ROUTE socket (close-on-exec), created in the program's own namespace
// when `netns_fd` is empty, else in the namespace that `netns_fd` refers to.
// The latter happens on a short-lived helper thread, so that no thread of the
// program ever changes its namespace.
Result<UniqueFd> OpenRouteSocket(std::optional<int> netns_fd);

}  // namespace shaperstat::tc
