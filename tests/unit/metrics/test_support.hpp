#pragma once
// Helpers of the metrics tests: a collector that yields fixed samples, a
// temporary directory, and running a tool on a text.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "metrics/model.hpp"
#include "support/temp_dir.hpp"

namespace shaperstat::metrics::testing {

// Pushes the samples it was given, as they are, on every collection.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<Sample> samples) : samples_(std::move(samples)) {}
  void Collect(SampleSink& sink) override {
    for (const Sample& sample : samples_) sink.Push(sample);
  }

 private:
  std::vector<Sample> samples_;
};

// A registry with one FixedCollector per list of samples, in order.
Registry RegistryOf(const std::vector<std::vector<Sample>>& collections);

using shaperstat::testing::TempDir;

void WriteFile(const std::filesystem::path& path, const std::string& content);

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs a shell command with `input` on its standard input.
CommandResult RunWithInput(const std::string& command, const std::string& input);

bool ToolExists(const std::string& name);

}  // namespace shaperstat::metrics::testing
