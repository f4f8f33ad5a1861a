#pragma once
// Reads the class dumps of namespaces ahead of the walk, on a thread of its
// own. The walk lists a namespace's links long before it reaches the class
// collector; the dumps of those links (one per link, the slowest read of a
// scrape) can run meanwhile on another CPU while the qdisc dump is read and the
// qdisc collectors do their work. Namespaces are read one at a time, in the
// order asked for, so a host with many namespaces gets one extra thread, not one
// per namespace.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "tc/kernel.hpp"

namespace shaperstat::collectors {

// The class dump of each interface of a namespace, by interface. A dump stays
// where it was read: the objects of one are not moved again.
class ClassesByLink {
 public:
  ClassesByLink() = default;
  // The dumps of `ifindexes`, one per interface in that order, or the error
  // that stopped them all.
  ClassesByLink(std::span<const uint32_t> ifindexes,
                Result<std::vector<Result<tc::TcObjects>>> dumps);

  // The dump of an interface, or null for one that was not read.
  const Result<tc::TcObjects>* Find(uint32_t ifindex) const;
  // Adds the dump of an interface that was not read; returns it.
  const Result<tc::TcObjects>& Add(uint32_t ifindex, Result<tc::TcObjects> dump);

 private:
  using Entry = std::pair<uint32_t, Result<tc::TcObjects>>;
  std::vector<Entry> by_link_;  // sorted by interface index
};

// The class dumps of the given interfaces, over one connection.
ClassesByLink DumpClasses(tc::Kernel& kernel, const std::string& ns,
                          std::span<const uint32_t> ifindexes);

class ClassReadAhead {
 public:
  explicit ClassReadAhead(tc::Kernel& kernel) : kernel_(kernel) {}
  ClassReadAhead(const ClassReadAhead&) = delete;
  ClassReadAhead& operator=(const ClassReadAhead&) = delete;
  // Waits for the namespace being read, skips the rest.
  ~ClassReadAhead() = default;

  // Starts reading the namespace's class dumps for these interfaces.
  void Start(const std::string& ns, std::vector<uint32_t> ifindexes);
  // The dumps of a started namespace, once read; nothing for one not started.
  std::optional<ClassesByLink> Take(const std::string& ns);

 private:
  void Run(const std::stop_token& stop);

  tc::Kernel& kernel_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::pair<std::string, std::vector<uint32_t>>> queued_;
  std::set<std::string, std::less<>> started_;  // queued, being read or read
  std::map<std::string, ClassesByLink, std::less<>> read_;
  std::jthread reader_;  // last: stops and joins before the members it uses go
};

}  // namespace shaperstat::collectors
