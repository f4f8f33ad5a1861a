#include "tc/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "common/errno_text.hpp"

namespace shaperstat::tc {
namespace {

std::optional<pid_t> PidOf(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string NamespacePath(const std::string& proc, pid_t pid) {
  return fmt::format("{}/{}/ns/net", proc, pid);
}

}  // namespace

std::optional<uint64_t> NamespaceInode(std::string_view link) {
  constexpr std::string_view kPrefix = "net:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  uint64_t inode = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (error != std::errc{} || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

ProcessScan ScanProcesses(const std::string& proc, std::chrono::milliseconds budget) {
  ProcessScan scan;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::error_code error;
  std::array<char, 64> link{};
  for (std::filesystem::directory_iterator it(proc, error), end; !error && it != end;
       it.increment(error)) {
    const auto pid = PidOf(it->path().filename().native());
    if (!pid) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      scan.failure =
          Error{fmt::format("process scan of {} stopped after {} ms", proc, budget.count())};
      return scan;
    }
    const std::string path = NamespacePath(proc, *pid);
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    // Gone, a kernel thread's, or not ours to read: skipped.
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) continue;
    if (const auto inode = NamespaceInode({link.data(), static_cast<std::size_t>(length)})) {
      scan.holders[*inode].push_back(*pid);
    }
  }
  if (error) scan.failure = Error{fmt::format("read {}: {}", proc, ErrnoText(error.value()))};
  for (auto& [inode, pids] : scan.holders) std::sort(pids.begin(), pids.end());
  return scan;
}

Result<uint64_t> InodeOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Error{"fstat: " + ErrnoText(errno)};
  return static_cast<uint64_t>(status.st_ino);
}

Result<UniqueFd> OpenProcessNamespace(const std::string& proc, pid_t pid, uint64_t inode) {
  // Held while the namespace is opened: the pid cannot pass to another
  // process meanwhile. Kernels before 5.3 have no pidfds; the inode check
  // below stands alone there.
  UniqueFd pinned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pinned.valid() && errno == ESRCH) return Error{fmt::format("process {} ended", pid)};
  const std::string path = NamespacePath(proc, pid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  auto opened = InodeOf(fd.get());
  if (!opened) return opened.error();
  if (opened.value() != inode) {
    return Error{
        fmt::format("process {} moved from net:[{}] to net:[{}]", pid, inode, opened.value())};
  }
  // Signal 0 asks only whether the process lives; a process of another user
  // answers EPERM without CAP_KILL, and is alive all the same.
  if (pinned.valid() && ::syscall(SYS_pidfd_send_signal, pinned.get(), 0, nullptr, 0) != 0 &&
      errno == ESRCH) {
    return Error{fmt::format("process {} ended", pid)};
  }
  return fd;
}

}  // namespace shaperstat::tc
