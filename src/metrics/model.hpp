#pragma once
// The data model of the exposition: descriptors, samples, collectors and the
// registry that gathers them. Nothing here knows about traffic control.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::metrics {

enum class MetricType { kGauge, kCounter };

// One metric's descriptor: name, help text and the names of its variable labels.
// Descriptors are made at start-up and outlive every sample that points at them.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  MetricType type = MetricType::kGauge;
};

// Label values in the order of a descriptor's label names. Copies share the
// values, so the samples of one object carry its labels without copying them.
// A value that is not valid UTF-8 is escaped when the set is made
// (EscapeLabelValue): it costs no sample, and is noted for the log.
class LabelValues {
 public:
  LabelValues() = default;
  LabelValues(std::vector<std::string> values);  // NOLINT: implicit by design
  LabelValues(std::initializer_list<std::string> values);

  const std::vector<std::string>& values() const { return shared_ ? shared_->values : kNoValues; }
  std::size_t size() const { return values().size(); }
  bool empty() const { return values().empty(); }
  const std::string& operator[](std::size_t i) const { return values()[i]; }
  // Positions of the values that were escaped when the set was made.
  const std::vector<std::size_t>& escaped() const {
    return shared_ ? shared_->escaped : kNoPositions;
  }
  // No value holds a backslash, double quote or newline: none needs escaping.
  bool plain() const { return !shared_ || shared_->plain; }

  // Identical when both share one set of values (always equal then).
  bool SharesWith(const LabelValues& other) const { return shared_ == other.shared_; }
  const void* identity() const { return shared_.get(); }

  // The same values without a share in keeping them: copying and dropping the
  // result costs no reference count. For holders that an owner of the values
  // outlives, such as the samples of a gathering, which owns their label sets.
  LabelValues Borrowed() const;

  friend bool operator==(const LabelValues& a, const LabelValues& b) {
    return a.SharesWith(b) || a.values() == b.values();
  }
  friend std::strong_ordering operator<=>(const LabelValues& a, const LabelValues& b) {
    return a.SharesWith(b) ? std::strong_ordering::equal : a.values() <=> b.values();
  }

 private:
  struct Shared {
    std::vector<std::string> values;
    std::vector<std::size_t> escaped;
    bool plain;
  };
  static inline const std::vector<std::string> kNoValues;
  static inline const std::vector<std::size_t> kNoPositions;

  std::shared_ptr<const Shared> shared_;
};

// One value with its label values, in the order of the descriptor's label names.
struct Sample {
  const Desc* desc = nullptr;
  LabelValues label_values;
  double value = 0;
};

// The label sets of a family's samples, by identity, in sample order. Families
// whose samples carry the same shared sets in the same order, as the families
// of one collector do, match one another: work done on the sets of one (their
// order, their text) serves the others.
class LabelSetSequence {
 public:
  // Whether `samples` carry the recorded sets, in that order.
  bool Matches(const std::vector<Sample>& samples) const {
    if (samples.size() != identities_.size()) return false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i].label_values.identity() != identities_[i]) return false;
    }
    return true;
  }
  void Record(const std::vector<Sample>& samples) {
    identities_.clear();
    for (const Sample& sample : samples) identities_.push_back(sample.label_values.identity());
  }

 private:
  std::vector<const void*> identities_;
};

// Builds a constant sample. Refuses an invalid descriptor and a label-value
// count that differs from the descriptor's label names.
Result<Sample> MakeConstSample(const Desc& desc, double value, LabelValues label_values);

// Where a collection puts its samples (the "sample queue").
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Push(Sample sample) = 0;
  // The same for a sample given by its parts: a sink that keeps the label set
  // once for all its samples need not take a share for each.
  virtual void PushValue(const Desc& desc, double value, const LabelValues& labels) {
    Push(Sample{&desc, labels, value});
  }
};

// Anything that yields samples on every gathering. It describes every
// descriptor its samples may carry; the registry checks them once, when the
// collector is registered, and a sample of a descriptor not described fails
// the gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<const Desc*>& descs) const = 0;
  virtual void Collect(SampleSink& sink) = 0;
};

// Describes each of a collector's descriptors.
inline void DescribeEach(std::span<const Desc> all, std::vector<const Desc*>& descs) {
  for (const Desc& desc : all) descs.push_back(&desc);
}

// The samples of one metric name after gathering, sorted by label values.
struct MetricFamily {
  const Desc* desc = nullptr;  // name, help, label names and type of the family
  std::vector<Sample> samples;
  // Keeps alive the label sets that gathered samples borrow (LabelValues::Borrowed).
  std::shared_ptr<const void> label_sets = nullptr;
};

// The label values that had to be escaped, each logged once at warning level
// and counted in the registry's own family. Values are remembered up to a
// bound; past it the memory starts afresh, so a value may be logged and
// counted again after a thousand others. Safe for concurrent gatherings.
class EscapedLabelLog {
 public:
  void Note(const Desc& desc, const LabelValues& labels);
  // Pushes the count, shaperstat_invalid_label_values_total, once a value
  // has been escaped; until then the family is left out.
  void Collect(SampleSink& sink) const;
  static const Desc& Descriptor();

 private:
  static constexpr std::size_t kRemembered = 1024;
  mutable std::mutex mutex_;
  std::unordered_set<std::string> seen_;
  uint64_t count_ = 0;
};

// The registry a scrape gathers from. Collectors are registered at start-up,
// where their descriptors are checked; gathering runs every collector in
// registration order, adds the registry's own family and checks the samples.
class Registry {
 public:
  Registry();

  // Refuses an empty or repeated collector, an invalid descriptor, and a
  // descriptor whose name another one has with a different help text, type
  // or label names.
  Status Register(std::shared_ptr<Collector> collector);

  // Families sorted by name, those without samples left out. Fails when two
  // samples share name and label values, when a sample's label values do not
  // match its descriptor's names, or when a descriptor was not described.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  Status Describe(const Desc& desc);

  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<const Desc*> families_;                       // one per name, by name
  std::unordered_map<const Desc*, std::size_t> family_of_;  // every described descriptor
  std::shared_ptr<EscapedLabelLog> escaped_ = std::make_shared<EscapedLabelLog>();
};

}  // namespace shaperstat::metrics
