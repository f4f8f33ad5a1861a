#pragma once
// The one walk of the kernel per scrape. Per namespace: one connection, its
// links, one qdisc dump and the class dump of each link. Each object's label
// values are made once; the object then goes to the collectors that take its
// objects of every kind (the common qdisc or class statistics) and to those
// that take its kind, found by lookup. A namespace or dump that fails is logged
// and skipped; a collector that fails is logged and takes nothing more in this
// scrape, while the others go on. The filters leave namespaces, devices and
// flow classes out before anything of theirs is read.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collectors/metric.hpp"
#include "collectors/selection.hpp"
#include "metrics/model.hpp"
#include "tc/kernel.hpp"

namespace shaperstat::collectors {

class Walk {
 public:
  // `filters` must outlive the walk.
  Walk(metrics::SampleSink& sink, const WalkFilters& filters) : sink_(sink), filters_(filters) {}

  void Add(const ObjectCollector& collector);
  bool empty() const { return takers_.empty(); }

  void Run(tc::Kernel& kernel);

 private:
  struct Taker {
    const ObjectCollector* collector;
    bool failed = false;
  };
  // The takers of qdiscs or of classes, by position in takers_.
  struct Route {
    std::vector<std::size_t> every_kind;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_kind;
    bool empty() const { return every_kind.empty() && by_kind.empty(); }
  };

  void WalkNamespace(tc::Kernel& kernel, const std::string& ns);
  // Returns the dump, or nothing when it failed.
  std::optional<tc::TcObjects> WalkQdiscs(tc::NamespaceConnection& connection,
                                          const std::string& ns, const tc::Links& links);
  void WalkClasses(tc::NamespaceConnection& connection, const std::string& ns,
                   const tc::Links& links);
  void Hand(ObjectKind kind, const std::string& ns, const tc::LinkEntry& link,
            const tc::TcObject& object);
  void Hand(Taker& taker, const WalkItem& item);
  Route& route(ObjectKind kind) { return routes_[static_cast<std::size_t>(kind)]; }

  tc::Links AdmittedLinks(tc::Links links, const std::string& ns) const;
  tc::Links LinksWithClassesToRead(const tc::Links& links,
                                   const std::optional<tc::TcObjects>& qdiscs) const;

  metrics::SampleSink& sink_;
  const WalkFilters& filters_;
  std::vector<Taker> takers_;  // in registration order
  std::array<Route, 2> routes_;
};

}  // namespace shaperstat::collectors
