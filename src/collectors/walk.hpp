#pragma once
// The collection walk every traffic-control collector performs on each scrape:
// namespaces, then the interfaces of each, then the qdiscs (or classes) of each
// interface, handing every object to the collector's per-object step. A failing
// namespace or interface is logged and skipped.

#include <functional>
#include <string>

#include "collectors/reading.hpp"
#include "tc/types.hpp"

namespace shaperstat::collectors {

enum class ObjectKind { kQdisc, kClass };

// One object of the walk with where it was found.
struct WalkItem {
  ObjectKind kind;
  const std::string& ns;
  const tc::LinkEntry& link;
  const tc::TcObject& object;
};

using ObjectStep = std::function<void(const WalkItem&)>;

void Walk(Source& source, ObjectKind kind, const ObjectStep& step);

}  // namespace shaperstat::collectors
