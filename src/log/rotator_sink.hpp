#pragma once
// The logger's output for the file log. The sink's mutex is the logger's lock:
// it covers formatting a line and writing it to the rotator.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

#include "log/file_rotator.hpp"

namespace shaperstat::log {

class RotatorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatorSink(std::shared_ptr<FileRotator> rotator) : rotator_(std::move(rotator)) {}

 protected:
  // A line the rotator cannot take is reported on standard error and dropped.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Lines go to the file with one write each; there is nothing to flush.
  void flush_() override {}

 private:
  std::shared_ptr<FileRotator> rotator_;
};

}  // namespace shaperstat::log
