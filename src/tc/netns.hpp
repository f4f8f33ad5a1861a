#pragma once
// Network namespaces: the names to visit and the creation of sockets inside them.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Makes NETLINK_ROUTE sockets (close-on-exec) in other namespaces; a socket
// keeps the namespace it was made in. setns() moves only the calling thread, so
// one thread of its own, started at the first request, enters the namespace,
// makes the socket and goes back to the namespace it started in: no other
// thread of the program ever changes its namespace, and none is held between
// requests. Should the way back fail, that thread ends, and the next request
// starts another. Requests may come from several threads; they are served one
// at a time.
class RouteSockets {
 public:
  RouteSockets() = default;
  ~RouteSockets();
  RouteSockets(const RouteSockets&) = delete;
  RouteSockets& operator=(const RouteSockets&) = delete;

  // A socket in the program's own namespace when `netns_fd` is empty, else in
  // the namespace that `netns_fd` refers to.
  Result<UniqueFd> Open(std::optional<int> netns_fd);

 private:
  void Serve();

  std::mutex callers_;  // one request at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> request_;
  std::optional<Result<UniqueFd>> reply_;
  bool serving_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: ends before what it uses goes away
};

}  // namespace shaperstat::tc
