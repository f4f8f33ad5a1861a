#include "collectors/selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "collectors/common_stats.hpp"
#include "collectors/kind.hpp"

namespace shaperstat::collectors {
namespace {

// Where each filter's text is, and the option and key that set it.
struct FilterSource {
  const std::string config::Selection::*text;
  std::optional<std::regex> NameFilter::*regex;
  NameFilter WalkFilters::*filter;
  const char* option;
  const char* key;
};

constexpr std::array<FilterSource, 4> kFilterSources{{
    {&config::Selection::DeviceInclude, &NameFilter::include, &WalkFilters::devices,
     "--collector.device-include", "filters.device_include"},
    {&config::Selection::DeviceExclude, &NameFilter::exclude, &WalkFilters::devices,
     "--collector.device-exclude", "filters.device_exclude"},
    {&config::Selection::NetnsInclude, &NameFilter::include, &WalkFilters::namespaces,
     "--collector.netns-include", "filters.netns_include"},
    {&config::Selection::NetnsExclude, &NameFilter::exclude, &WalkFilters::namespaces,
     "--collector.netns-exclude", "filters.netns_exclude"},
}};

Result<std::optional<std::regex>> CompileFilter(const std::string& text,
                                                const FilterSource& source) {
  if (text.empty()) return std::optional<std::regex>{};
  try {
    return std::optional<std::regex>{std::regex(text, std::regex::ECMAScript)};
  } catch (const std::regex_error& error) {
    return Error{fmt::format("invalid regular expression \"{}\" for {} (configuration key {}): {}",
                             text, source.option, source.key, error.what())};
  }
}

}  // namespace

bool NameFilter::Admits(const std::string& name) const {
  if (include && !std::regex_match(name, *include)) return false;
  return !(exclude && std::regex_match(name, *exclude));
}

std::vector<std::string> SwitchNames() {
  std::vector<std::string> names;
  for (const KindDescriptor* kind : Kinds()) {
    for (const DisciplineTable* table : kind->tables)
      names.push_back(CollectorName(table->collector));
    if (kind->nested != nullptr) names.push_back(CollectorName(kind->nested->collector));
  }
  names.push_back(CollectorName(ClassTable().collector));
  names.push_back(CollectorName(QdiscTable().collector));
  names.emplace_back(kFlowClasses);
  return names;
}

Result<Selection> MakeSelection(const config::Selection& chosen) {
  Selection selection;
  for (const FilterSource& source : kFilterSources) {
    auto regex = CompileFilter(chosen.*source.text, source);
    if (!regex) return regex.error();
    selection.filters.*source.filter.*source.regex = std::move(regex).value();
  }
  const std::vector<std::string> known = SwitchNames();
  for (const auto& [name, on] : chosen.Collectors) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return Error{
          fmt::format("unknown collector \"{}\" in the configuration key collectors; known: {}",
                      name, fmt::join(known, ", "))};
    }
    if (!on) selection.off.insert(name);
  }
  selection.filters.flow_classes = selection.On(kFlowClasses);
  return selection;
}

}  // namespace shaperstat::collectors
