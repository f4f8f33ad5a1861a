#include "metrics/model.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "metrics/checks.hpp"

namespace shaperstat::metrics {
namespace {

// The sink of one gathering: keeps the samples in the order they come.
class ListSink : public SampleSink {
 public:
  explicit ListSink(std::vector<Sample>& samples) : samples_(samples) {}
  void Push(Sample sample) override { samples_.push_back(std::move(sample)); }

 private:
  std::vector<Sample>& samples_;
};

// Several errors of one gathering as one text.
std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const std::string& error : errors) text += fmt::format("\n* {}", error);
  return text;
}

bool LabelValuesLess(const Sample& a, const Sample& b) {
  return std::lexicographical_compare(a.label_values.begin(), a.label_values.end(),
                                      b.label_values.begin(), b.label_values.end());
}

// Groups samples into families by name, checking each against its family.
class FamilyGrouper {
 public:
  FamilyGrouper(std::vector<MetricFamily>& families, std::vector<std::string>& errors)
      : families_(families), errors_(errors) {}

  void Add(Sample sample) {
    if (auto status = CheckSample(sample); !status) return Fail(status);
    // Samples come in runs of one descriptor; only a new descriptor is looked up.
    if (sample.desc != last_desc_) {
      auto status = FindFamily(sample);
      if (!status) return Fail(status);
      last_desc_ = sample.desc;
    }
    families_[last_index_].samples.push_back(std::move(sample));
  }

 private:
  Status FindFamily(const Sample& sample) {
    const auto found = index_by_name_.find(sample.desc->name);
    if (found != index_by_name_.end()) {
      if (auto status = CheckSameFamily(*families_[found->second].desc, sample); !status) {
        return status;
      }
      last_index_ = found->second;
      return Ok();
    }
    if (auto status = CheckDesc(*sample.desc); !status) return status;
    last_index_ = families_.size();
    index_by_name_.emplace(sample.desc->name, last_index_);
    families_.push_back(MetricFamily{sample.desc, {}});
    return Ok();
  }

  void Fail(const Status& status) { errors_.push_back(status.error().message); }

  std::vector<MetricFamily>& families_;
  std::vector<std::string>& errors_;
  std::unordered_map<std::string_view, size_t> index_by_name_;
  const Desc* last_desc_ = nullptr;
  size_t last_index_ = 0;
};

// Sorts the family's samples by label values and reports each sample whose
// label values an earlier sample already had.
void SortAndCheckDuplicates(MetricFamily& family, std::vector<std::string>& errors) {
  std::stable_sort(family.samples.begin(), family.samples.end(), LabelValuesLess);
  for (size_t i = 1; i < family.samples.size(); ++i) {
    const Sample& sample = family.samples[i];
    if (sample.label_values != family.samples[i - 1].label_values) continue;
    errors.push_back(fmt::format(
        "collected metric \"{}\" {} was collected before with the same name and label values",
        family.desc->name, DescribeSample(sample)));
  }
}

}  // namespace

Result<Sample> MakeConstSample(const Desc& desc, double value,
                               std::vector<std::string> label_values) {
  Sample sample{&desc, std::move(label_values), value};
  if (auto status = CheckDesc(desc); !status) return status.error();
  if (auto status = CheckSample(sample); !status) return status.error();
  return sample;
}

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error{"cannot register an empty collector"};
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return Error{"duplicate metrics collector registration attempted"};
  }
  collectors_.push_back(std::move(collector));
  return Ok();
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Sample> samples;
  ListSink sink(samples);
  for (const auto& collector : collectors_) collector->Collect(sink);

  std::vector<MetricFamily> families;
  std::vector<std::string> errors;
  FamilyGrouper grouper(families, errors);
  for (Sample& sample : samples) grouper.Add(std::move(sample));

  std::sort(families.begin(), families.end(), [](const MetricFamily& a, const MetricFamily& b) {
    return a.desc->name < b.desc->name;
  });
  for (MetricFamily& family : families) SortAndCheckDuplicates(family, errors);

  if (!errors.empty()) return Error{JoinErrors(errors)};
  return families;
}

}  // namespace shaperstat::metrics
