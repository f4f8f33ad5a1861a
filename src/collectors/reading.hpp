#pragma once
// What the collection walk reads: namespaces, the interfaces of a namespace and
// the qdiscs or classes of one interface.
//
// Two ways to read. DirectSource goes to the kernel on every call. ScrapeReading
// is made afresh for each scrape and reads every namespace, link list, qdisc dump
// and class dump at most once, so that all collectors of one scrape walk the same
// reading: one link listing and one qdisc dump per namespace, one class dump per
// link. It is never shared between scrapes and keeps nothing after its scrape.
// Once a namespace's links are listed, their class dumps are read ahead on a
// thread of the reading's own (ClassReadAhead) while the walk goes on.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collectors/class_read_ahead.hpp"
#include "common/result.hpp"
#include "tc/kernel.hpp"
#include "tc/types.hpp"

namespace shaperstat::collectors {

template <class T>
using Shared = std::shared_ptr<const T>;

// The qdiscs or classes of one interface, as the source holds them: valid while
// the source lives.
using Objects = std::span<const tc::TcObject>;

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::vector<std::string>> NetNamespaces() = 0;
  // The namespace's interfaces, the loopback device left out.
  virtual Result<Shared<tc::Links>> Interfaces(const std::string& ns) = 0;
  virtual Result<Objects> Qdiscs(const std::string& ns, uint32_t ifindex) = 0;
  virtual Result<Objects> Classes(const std::string& ns, uint32_t ifindex) = 0;
};

class DirectSource : public Source {
 public:
  explicit DirectSource(tc::Kernel& kernel) : kernel_(kernel) {}
  Result<std::vector<std::string>> NetNamespaces() override;
  Result<Shared<tc::Links>> Interfaces(const std::string& ns) override;
  Result<Objects> Qdiscs(const std::string& ns, uint32_t ifindex) override;
  Result<Objects> Classes(const std::string& ns, uint32_t ifindex) override;

 private:
  Objects Keep(tc::TcObjects objects);

  tc::Kernel& kernel_;
  std::vector<tc::TcObjects> kept_;  // every read handed out, alive as long as the source
};

// One namespace's qdisc dump, grouped by interface, with where each
// interface's qdiscs are in it.
class QdiscsByLink {
 public:
  explicit QdiscsByLink(tc::TcObjects dump);
  // The qdiscs of an interface; none for one without qdiscs.
  Objects Of(uint32_t ifindex) const;

 private:
  struct Range {
    uint32_t ifindex;
    std::size_t begin, end;
  };
  // The runs of one interface each, sorted; false when an interface has two.
  bool FindRanges();

  tc::TcObjects objects_;
  std::vector<Range> ranges_;  // sorted by interface index
};

class ScrapeReading : public Source {
 public:
  explicit ScrapeReading(tc::Kernel& kernel) : kernel_(kernel), class_read_ahead_(kernel) {}
  Result<std::vector<std::string>> NetNamespaces() override;
  Result<Shared<tc::Links>> Interfaces(const std::string& ns) override;
  Result<Objects> Qdiscs(const std::string& ns, uint32_t ifindex) override;
  Result<Objects> Classes(const std::string& ns, uint32_t ifindex) override;

 private:
  tc::Kernel& kernel_;
  std::optional<Result<std::vector<std::string>>> namespaces_;
  std::map<std::string, Result<Shared<tc::Links>>, std::less<>> links_;
  std::map<std::string, Result<QdiscsByLink>, std::less<>> qdiscs_;
  // Per namespace: the class dump of each of its interfaces, read together.
  std::map<std::string, ClassesByLink, std::less<>> classes_;
  // Last, so that its thread ends before the rest goes.
  ClassReadAhead class_read_ahead_;
};

// The namespace list without directory entries named "default": that name
// always means the program's own namespace, which the list carries last.
std::vector<std::string> WithoutClashingDefault(std::vector<std::string> names);

}  // namespace shaperstat::collectors
