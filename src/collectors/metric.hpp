#pragma once
// The interfaces of the program's own collectors.

#include <string>
#include <string_view>

#include "metrics/model.hpp"
#include "tc/types.hpp"

namespace shaperstat::collectors {

// A collector: the owner of some metric families, which it fills on every
// scrape. (The established name of the interface; it stands for a collector,
// not for one metric.)
class Metric {
 public:
  virtual ~Metric() = default;
  // The collector's name in the `collector` label of its health samples.
  virtual std::string_view name() const = 0;
  // Puts the samples that come from no traffic-control object into the sink.
  virtual void Collect(metrics::SampleSink& sink) = 0;
};

// A collector's name from its established one: lower case, words joined by
// underscores ("QdiscFqCodel" -> "qdisc_fq_codel").
std::string CollectorName(std::string_view established);

enum class ObjectKind { kQdisc, kClass };

// One object of the scrape's walk, where it was found, and its label values,
// made once for every collector that takes the object.
struct WalkItem {
  ObjectKind kind;
  const std::string& ns;
  const tc::LinkEntry& link;
  const tc::TcObject& object;
  const metrics::LabelValues& labels;
};

// A collector of traffic-control statistics: the scrape's one walk of the
// kernel hands it every object it takes.
class ObjectCollector : public Metric {
 public:
  // What it takes: the qdiscs or the classes, of every kind or of one kind.
  struct Takes {
    ObjectKind objects;
    std::string_view kind;  // empty: every kind
  };

  void Collect(metrics::SampleSink& /*sink*/) override {}
  virtual Takes takes() const = 0;
  // Emits the object's samples; throws CollectorFault when the exposition
  // refuses one.
  virtual void CollectObject(metrics::SampleSink& sink, const WalkItem& item) const = 0;
};

}  // namespace shaperstat::collectors
