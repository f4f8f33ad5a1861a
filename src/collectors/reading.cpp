#include "collectors/reading.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "tc/tc.hpp"

namespace shaperstat::collectors {
namespace {

constexpr const char* kDefaultNamespace = "default";

Result<std::vector<std::string>> ListNamespaces(tc::Kernel& kernel) {
  auto names = kernel.NetNamespaces();
  if (!names) return names.error();
  return WithoutClashingDefault(std::move(names).value());
}

Result<Shared<tc::Links>> ListInterfaces(tc::Kernel& kernel, const std::string& ns) {
  auto links = kernel.ListLinks(ns);
  if (!links) return links.error();
  return std::make_shared<const tc::Links>(tc::DropLoopback(std::move(links).value()));
}

// The class dump of one interface, on a connection of its own.
Result<tc::TcObjects> DumpLinkClasses(tc::Kernel& kernel, const std::string& ns, uint32_t ifindex) {
  const uint32_t one[] = {ifindex};
  auto dumps = kernel.DumpClasses(ns, one);
  if (!dumps) return dumps.error();
  return std::move(dumps.value().at(0));
}

// Results handed out as views into what the source holds.
Result<Objects> ObjectsOf(const Result<tc::TcObjects>& read) {
  if (!read) return read.error();
  return Objects(read.value());
}

}  // namespace

std::vector<std::string> WithoutClashingDefault(std::vector<std::string> names) {
  if (names.empty()) return names;
  auto last = std::prev(names.end());
  for (auto it = names.begin(); it != last;) {
    if (*it == kDefaultNamespace) {
      SLOG_WARN(
          "Skipping netns entry \"default\": the name clashes with the program's own namespace, "
          "which is reported as \"default\"");
      it = names.erase(it);
      last = std::prev(names.end());
    } else {
      ++it;
    }
  }
  return names;
}

// --- DirectSource: every call reads the kernel ---

Result<std::vector<std::string>> DirectSource::NetNamespaces() { return ListNamespaces(kernel_); }

Result<Shared<tc::Links>> DirectSource::Interfaces(const std::string& ns) {
  return ListInterfaces(kernel_, ns);
}

Result<Objects> DirectSource::Qdiscs(const std::string& ns, uint32_t ifindex) {
  auto dump = kernel_.DumpQdiscs(ns);
  if (!dump) return dump.error();
  return Keep(tc::KeepInterface(std::move(dump).value(), ifindex));
}

Result<Objects> DirectSource::Classes(const std::string& ns, uint32_t ifindex) {
  auto dump = DumpLinkClasses(kernel_, ns, ifindex);
  if (!dump) return dump.error();
  return Keep(std::move(dump).value());
}

Objects DirectSource::Keep(tc::TcObjects objects) {
  kept_.push_back(std::move(objects));  // moving a vector leaves its objects where they are
  return kept_.back();
}

// --- QdiscsByLink: one dump, split by interface without moving its objects ---

QdiscsByLink::QdiscsByLink(tc::TcObjects dump) : objects_(std::move(dump)) {
  // The kernel dumps each interface's qdiscs together, so the dump is normally
  // in runs of one interface; should an interface come twice, the dump is put
  // in interface order first.
  if (!FindRanges()) {
    std::stable_sort(
        objects_.begin(), objects_.end(),
        [](const tc::TcObject& a, const tc::TcObject& b) { return a.ifindex < b.ifindex; });
    FindRanges();
  }
}

bool QdiscsByLink::FindRanges() {
  ranges_.clear();
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (i == 0 || objects_[i].ifindex != objects_[i - 1].ifindex) {
      ranges_.push_back(Range{objects_[i].ifindex, i, i});
    }
    ranges_.back().end = i + 1;
  }
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.ifindex < b.ifindex; });
  return std::adjacent_find(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
           return a.ifindex == b.ifindex;
         }) == ranges_.end();
}

Objects QdiscsByLink::Of(uint32_t ifindex) const {
  const auto it =
      std::lower_bound(ranges_.begin(), ranges_.end(), ifindex,
                       [](const Range& range, uint32_t index) { return range.ifindex < index; });
  if (it == ranges_.end() || it->ifindex != ifindex) return {};
  return Objects(objects_).subspan(it->begin, it->end - it->begin);
}

// --- ScrapeReading: every read at most once per scrape ---

Result<std::vector<std::string>> ScrapeReading::NetNamespaces() {
  if (!namespaces_) namespaces_.emplace(ListNamespaces(kernel_));
  return *namespaces_;
}

Result<Shared<tc::Links>> ScrapeReading::Interfaces(const std::string& ns) {
  auto it = links_.find(ns);
  if (it == links_.end()) {
    it = links_.emplace(ns, ListInterfaces(kernel_, ns)).first;
    if (it->second) {
      // The walk asks for the classes of every interface of the namespace: read
      // them all at once, over one connection, while the walk goes on.
      std::vector<uint32_t> ifindexes;
      for (const auto& link : *it->second.value()) ifindexes.push_back(link.index);
      class_read_ahead_.Start(ns, std::move(ifindexes));
    }
  }
  return it->second;
}

Result<Objects> ScrapeReading::Qdiscs(const std::string& ns, uint32_t ifindex) {
  auto it = qdiscs_.find(ns);
  if (it == qdiscs_.end()) {
    auto dump = kernel_.DumpQdiscs(ns);
    it = qdiscs_
             .emplace(ns, dump ? Result<QdiscsByLink>(QdiscsByLink(std::move(dump).value()))
                               : Result<QdiscsByLink>(dump.error()))
             .first;
  }
  if (!it->second) return it->second.error();
  return it->second.value().Of(ifindex);
}

Result<Objects> ScrapeReading::Classes(const std::string& ns, uint32_t ifindex) {
  auto it = classes_.find(ns);
  if (it == classes_.end()) {
    static_cast<void>(Interfaces(ns));  // lists the links and starts their class dumps
    auto read = class_read_ahead_.Take(ns);
    it = classes_.emplace(ns, read ? std::move(*read) : ClassesByLink()).first;
  }
  if (const Result<tc::TcObjects>* found = it->second.Find(ifindex)) return ObjectsOf(*found);
  // Not among the listed interfaces: read on its own.
  return ObjectsOf(it->second.Add(ifindex, DumpLinkClasses(kernel_, ns, ifindex)));
}

}  // namespace shaperstat::collectors
