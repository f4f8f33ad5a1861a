#pragma once
// Helpers of the metrics tests: a collector that yields fixed samples, families
// that share label sets, samples for a body of several pieces, a temporary
// directory, and running a tool on a text.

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
  void Describe(std::vector<const Desc*>& descs) const override {
    for (const Sample& sample : samples_) {
      if (sample.desc != nullptr) descs.push_back(sample.desc);
    }
  }
  void Collect(SampleSink& sink) override {
    for (const Sample& sample : samples_) sink.Push(sample);
  }

 private:
  std::vector<Sample> samples_;
};

// A registry with one FixedCollector per list of samples, in order.
Registry RegistryOf(const std::vector<std::vector<Sample>>& collections);

// One sample of `desc` (labels namespace, device) per object, enough objects
// that the body of every form, compressed or not, fills several pieces of
// BufferWriter::kPieceSize.
std::vector<Sample> SamplesForSeveralPieces(const Desc& desc);

// Families that carry the same label sets, as the families of one collector
// do, beside families that differ from them in label names, in the order of
// the sets or in the sets: an encoder that keeps families' encoded labels for
// the families after them must still give each family its own, also when a
// sequence comes back after another one. Sample values count up
// from 1 in family order. The second value of `eth0` is `wide`: long enough
// for lengths of two bytes in protocol buffers, and ending in a double quote.
struct SharedLabelSetFamilies {
  SharedLabelSetFamilies();
  SharedLabelSetFamilies(const SharedLabelSetFamilies&) = delete;  // families point at the descs
  SharedLabelSetFamilies& operator=(const SharedLabelSetFamilies&) = delete;

  const std::string wide = std::string(200, 'w') + '"';
  const LabelValues eth0{"eth0", wide};
  const LabelValues lo{"lo", "root"};
  const Desc bytes{"bytes", "b", {"device", "parent"}};
  const Desc drops{"drops", "d", {"device", "parent"}, MetricType::kCounter};
  const Desc qlen{"qlen", "q", {"dev", "handle"}};       // other names, same sets
  const Desc queue{"queue", "u", {"device", "parent"}};  // the first sequence, one family on
  const Desc rate{"rate", "r", {"device", "parent"}};    // same names, other order
  const Desc sent{"sent", "s", {"device", "parent"}};    // one set fewer
  const Desc wait{"wait", "w", {"device", "parent"}};    // the first sequence again
  std::vector<MetricFamily> families;
};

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
