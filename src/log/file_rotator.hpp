#pragma once
// The file log's output: one live file, moved aside to numbered files (.1 the
// newest, .4 the oldest) before a write once it is too large or too old.
//
// It is the logger's sink: the sink's mutex is the logger's lock and covers
// formatting a line, rotating and writing it.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace shaperstat::log {

class FileRotator final : public spdlog::sinks::base_sink<std::mutex> {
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
  //
  // The logger calls it under the sink's mutex; it takes no lock of its own.
  Result<std::size_t> Write(std::span<const char> bytes);

 protected:
  // A line that cannot be written is reported on standard error and dropped.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Lines go to the file with one write each; there is nothing to flush.
  void flush_() override {}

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
  UniqueFd current;
  std::int64_t size = 0;
  TimePoint startTime;
  int keepFiles = 5;
};

// Makes the directory of `path` (0755, with its parents) when it is missing;
// a failure there is left for the first Write to report.
std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, std::int64_t max_size,
                                            std::chrono::nanoseconds max_age);

}  // namespace shaperstat::log
