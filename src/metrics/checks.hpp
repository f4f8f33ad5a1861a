#pragma once
// Consistency checks of descriptors and samples, and the texts that describe a
// sample in error messages.

#include <string>
#include <string_view>
#include <vector>

#include "common/quote.hpp"
#include "common/result.hpp"
#include "metrics/model.hpp"

namespace shaperstat::metrics {

// The label values as a list literal: []string{"a", "b"}.
std::string QuoteList(const std::vector<std::string>& values);

// The sample as "{ label:{name:"a" value:"b"} gauge:{value:1}}".
std::string DescribeSample(const Sample& sample);

// Refuses an invalid metric name, an invalid or repeated label name.
Status CheckDesc(const Desc& desc);

// Refuses a sample without descriptor, with a label-value count that differs
// from its descriptor's label names, or with a label value that is not UTF-8.
Status CheckSample(const Sample& sample);
// The label-value part of that check, for a sample given by its parts.
Status CheckLabelValues(const Desc& desc, const LabelValues& labels);

// Refuses a sample whose descriptor differs from the family's in help text,
// type or label names.
Status CheckSameFamily(const Desc& family, const Sample& sample);

}  // namespace shaperstat::metrics
