#pragma once
// Small helpers of the process collectors: readers of the files under /proc and
// the push of one unlabelled sample.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "metrics/model.hpp"

namespace shaperstat::metrics {

// The files under /proc that the collectors read are far smaller than this.
inline constexpr std::size_t kMaxProcFileBytes = 1 << 20;

// The number of entries of a directory ("." and ".." not counted), or nothing
// when it cannot be listed.
std::optional<double> CountDirectoryEntries(const std::string& path);

// The number that follows `key` at the start of a line of a "key value"
// file such as /proc/self/status or /proc/stat.
std::optional<double> FindKeyedNumber(std::string_view text, std::string_view key);

// Pushes a sample without labels when the value is present.
void PushValue(SampleSink& sink, const Desc& desc, std::optional<double> value);

}  // namespace shaperstat::metrics
