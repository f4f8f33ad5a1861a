/*
 * Reads files through the POSIX calls and returns failures as values. ReadWholeFile opens the
 * path, and ReadToEnd then drains the descriptor. Both turn errno into a message through
 * SystemError, and FileDescriptor closes the file on whichever path leaves the function.
 */
#include "config/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace shaperstat::config {
namespace {

// The system's text for an errno value, starting in lower case.
std::string ReasonText(int error_number) {
  std::string reason = std::generic_category().message(error_number);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error SystemError(const char* operation, const std::string& path, int error_number) {
  return Error{std::string(operation) + " " + path + ": " + ReasonText(error_number)};
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Assignment would otherwise lose the descriptor held so far and leave it open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // -1 marks the source as empty, so its destructor does not close the same number a second
    // time.
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status StatFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SystemError("stat", path, errno);
  return Ok();
}

Result<FileDescriptor> OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  return FileDescriptor(fd);
}

Result<std::string> ReadToEnd(const FileDescriptor& file, const std::string& path) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    // A count of zero is the end of the file, so an empty file gives an empty string, not an
    // error.
    if (count == 0) return content;
    if (count < 0) {
      // A signal arrived before any data was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    // A read may return fewer bytes than asked, so just the first `count` bytes of the buffer
    // count.
    content.append(buffer, static_cast<size_t>(count));
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return file.error();
  return ReadToEnd(file.value(), path);
}

}  // namespace shaperstat::config
