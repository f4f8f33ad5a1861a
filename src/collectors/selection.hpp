#pragma once
// What the operator chose a scrape to read: which devices and namespaces the
// walk enters, whether the flow classes of the flow-queueing disciplines are
// exported, and which collectors run. Collectors are switched by name: the
// snake-case form of the collector's own name ("qdisc", "class",
// "qdisc_fq_codel", "class_htb", ...), plus "flow_classes".

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"

namespace re2 {
class RE2;
}

namespace shaperstat::collectors {

// The switch that leaves out the flow classes of sfq, fq_codel and cake.
inline constexpr std::string_view kFlowClasses = "flow_classes";

// Include and exclude regular expressions (RE2 syntax) over whole names. RE2
// matches in time linear in the name, whatever the expression.
struct NameFilter {
  std::shared_ptr<const re2::RE2> include;  // when set, only names it matches pass
  std::shared_ptr<const re2::RE2> exclude;  // when set, names it matches do not pass
  bool Admits(const std::string& name) const;
};

// What the walk of each scrape reads.
struct WalkFilters {
  NameFilter devices;
  NameFilter namespaces;
  bool flow_classes = true;  // classes of sfq, fq_codel and cake
};

struct Selection {
  WalkFilters filters;
  std::set<std::string, std::less<>> off;  // collectors switched off, by name
  bool On(std::string_view name) const { return !off.contains(name); }
};

// Every switch, in the collectors' registration order, "flow_classes" last.
std::vector<std::string> SwitchNames();

// Compiles the filters and checks the switch names. A regular expression that
// does not compile, or a switch that names no collector, is an error naming
// the option or key.
Result<Selection> MakeSelection(const config::Selection& chosen);

}  // namespace shaperstat::collectors
