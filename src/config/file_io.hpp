#pragma once
// Reading whole configuration files, with errors worded "<operation> <path>:
// <reason>" ("open /etc/x.yaml: no such file or directory").

#include <string>

#include "common/result.hpp"

namespace shaperstat::config {

// An open file descriptor, closed when the owner goes away.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether the file system knows the path (any kind of entry).
Status StatFile(const std::string& path);

Result<FileDescriptor> OpenForReading(const std::string& path);

// Reads from the current position to the end; `path` names the file in errors.
Result<std::string> ReadToEnd(const FileDescriptor& file, const std::string& path);

// OpenForReading and ReadToEnd in one.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace shaperstat::config
