#include "log/file_rotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace shaperstat::log {
namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0666;

Error SystemError(std::string_view operation, std::string_view path, int error_number) {
  return Error{
      fmt::format("{} {}: {}", operation, path, std::generic_category().message(error_number))};
}

// The result of asking the file system about a path: its metadata, or errno.
struct PathInfo {
  struct stat metadata {};
  int error_number = 0;
};

PathInfo StatPath(const std::string& path) {
  PathInfo info;
  if (::stat(path.c_str(), &info.metadata) != 0) info.error_number = errno;
  return info;
}

Result<FileDescriptor> OpenFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  if (fd < 0) return SystemError("open", path, errno);
  return FileDescriptor(fd);
}

Result<FileDescriptor> CreateEmpty(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC);
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error{fmt::format("rename {} {}: {}", from, to, std::generic_category().message(errno))};
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return Ok();
}

// mkdir -p: every missing component is made with kDirectoryMode (less the umask).
void MakeDirectories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    ::mkdir(partial.c_str(), kDirectoryMode);
  }
}

FileRotator::TimePoint ModificationTime(const struct stat& metadata) {
  auto since_epoch = std::chrono::seconds(metadata.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(metadata.st_mtim.tv_nsec);
  return FileRotator::TimePoint(
      std::chrono::duration_cast<FileRotator::TimePoint::duration>(since_epoch));
}

// Writes all of `bytes`, retrying short writes; returns the count written.
Result<std::size_t> WriteAll(int fd, std::span<const char> bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    written += static_cast<std::size_t>(count);
  }
  return written;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileDescriptor::Close(const std::string& path) {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return SystemError("close", path, errno);
  return Ok();
}

FileRotator::FileRotator(std::string base_path, std::int64_t max_size,
                         std::chrono::nanoseconds max_age)
    : basePath(std::move(base_path)), maxSize(max_size), maxAge(max_age) {}

Result<std::size_t> FileRotator::Write(std::span<const char> bytes) {
  if (auto opened = setupCurrent(); !opened) return opened.error();
  if (shouldRotate()) {
    if (auto rotated = rotate(); !rotated) return rotated.error();
  }
  auto written = WriteAll(current.Get(), bytes, basePath);
  if (!written) return written.error();
  size += static_cast<std::int64_t>(written.value());
  return written.value();
}

Status FileRotator::Close() { return current.Close(basePath); }

Status FileRotator::setupCurrent() {
  if (current.IsOpen()) return Ok();
  PathInfo info = StatPath(basePath);
  if (info.error_number == ENOENT) return startEmpty();
  if (info.error_number != 0) return SystemError("stat", basePath, info.error_number);
  auto opened = OpenFile(basePath, O_WRONLY | O_APPEND);
  if (!opened) return opened.error();
  current = std::move(opened).value();
  size = info.metadata.st_size;
  startTime = ModificationTime(info.metadata);
  return Ok();
}

bool FileRotator::shouldRotate() const {
  return size > maxSize || std::chrono::system_clock::now() - startTime > maxAge;
}

Status FileRotator::rotate() {
  if (auto closed = current.Close(basePath); !closed) return closed;
  for (int number = keepFiles - 1; number >= 1; --number) {
    std::string path = numberedPath(number);
    if (StatPath(path).error_number != 0) continue;
    Status moved =
        number == keepFiles - 1 ? RemoveFile(path) : RenameFile(path, numberedPath(number + 1));
    if (!moved) return moved;
  }
  if (auto moved = RenameFile(basePath, numberedPath(1)); !moved) return moved;
  return startEmpty();
}

Status FileRotator::startEmpty() {
  auto created = CreateEmpty(basePath);
  if (!created) return created.error();
  current = std::move(created).value();
  size = 0;
  startTime = std::chrono::system_clock::now();
  return Ok();
}

std::string FileRotator::numberedPath(int number) const {
  return fmt::format("{}.{}", basePath, number);
}

std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, std::int64_t max_size,
                                            std::chrono::nanoseconds max_age) {
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) directory = ".";
  if (StatPath(directory).error_number == ENOENT) MakeDirectories(directory);
  return std::make_shared<FileRotator>(path, max_size, max_age);
}

}  // namespace shaperstat::log
