#pragma once
// The file log's output: one live file, moved aside to numbered files (.1 the
// newest, .4 the oldest) before a write once it is too large or too old.
//
// Not thread-safe: the logger's sink lock serialises every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace shaperstat::log {

// Owns one open file descriptor; closes it when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  bool IsOpen() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Closes the descriptor and reports the close error, if any.
  Status Close(const std::string& path);

 private:
  int fd_ = -1;
};

class FileRotator {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  FileRotator(std::string base_path, std::int64_t max_size, std::chrono::nanoseconds max_age);

  // Appends one line, rotating first when a limit has been passed. Returns the
  // number of bytes written.
  //
  // After a failed rotation no live file is open; the next Write opens the
  // live file again (appending to it, or creating it when it is gone) and its
  // own length and age decide whether the rotation is tried once more. The
  // line that met the failure is lost.
  Result<std::size_t> Write(std::span<const char> bytes);
  Status Close();

 private:
  Status setupCurrent();
  bool shouldRotate() const;
  Status rotate();
  // Creates the live file anew, empty, and counts its size and age from now.
  Status startEmpty();
  std::string numberedPath(int number) const;

  std::string basePath;
  std::int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  FileDescriptor current;
  std::int64_t size = 0;
  TimePoint startTime;
  int keepFiles = 5;
};

// Makes the directory of `path` (0755, with its parents) when it is missing;
// a failure there is left for the first Write to report.
std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, std::int64_t max_size,
                                            std::chrono::nanoseconds max_age);

}  // namespace shaperstat::log
