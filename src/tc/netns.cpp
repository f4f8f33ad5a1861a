#include "tc/netns.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/errno_text.hpp"
#include "log/log.hpp"

namespace shaperstat::tc {
namespace {

Result<UniqueFd> NewRouteSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) {
    return Error{"socket: " + ErrnoText(errno)};
  }
  return fd;
}

}  // namespace

Result<std::vector<std::string>> DirectoryEntries(const std::string& dir) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) {
    return Error{
        fmt::format("open {}: {}", dir, ErrnoText(error.value())),
        error == std::errc::no_such_file_or_directory ? ErrorKind::kMissing : ErrorKind::kFailed};
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> GetNetNameSpaceList(const std::string& dir) {
  auto listed = DirectoryEntries(dir);
  if (!listed) {
    SLOG_DEBUG("get netns list failed: {}", listed.error().message);
    if (listed.error().kind == ErrorKind::kMissing) {
      return std::vector<std::string>{kDefaultNamespace};
    }
    return listed.error();
  }
  std::vector<std::string> names = std::move(listed).value();
  SLOG_DEBUG("get netns list: [{}]", fmt::join(names, " "));
  SLOG_DEBUG("add default netns");
  names.emplace_back(kDefaultNamespace);
  return names;
}

Result<UniqueFd> OpenNetNsFile(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // Without blocking: opening a FIFO for reading would otherwise wait for a
  // writer, for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  }
  // Only a namespace file answers NS_GET_NSTYPE; a FIFO, directory or plain
  // file refuses it.
  if (::ioctl(fd.get(), NS_GET_NSTYPE) != CLONE_NEWNET) {
    return Error{fmt::format("open {}: not a network namespace", path)};
  }
  return fd;
}

Result<UniqueFd> OpenRouteSocket(std::optional<int> netns_fd) {
  if (!netns_fd) {
    return NewRouteSocket();
  }
  // setns() moves only the calling thread, and this thread ends right after the
  // socket exists; the socket keeps the namespace it was created in.
  std::optional<Result<UniqueFd>> made;
  try {
    std::thread helper([&made, fd = *netns_fd] {
      if (::setns(fd, CLONE_NEWNET) != 0) {
        made.emplace(Error{"setns: " + ErrnoText(errno)});
        return;
      }
      made.emplace(NewRouteSocket());
    });
    helper.join();
  } catch (const std::system_error& e) {
    return Error{fmt::format("start namespace helper thread: {}", e.what())};
  }
  return std::move(*made);
}

}  // namespace shaperstat::tc
