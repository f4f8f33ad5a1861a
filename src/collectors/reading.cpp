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

const Shared<tc::TcObjects>& NoObjects() {
  static const Shared<tc::TcObjects> empty = std::make_shared<const tc::TcObjects>();
  return empty;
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

Result<Shared<tc::TcObjects>> DirectSource::Qdiscs(const std::string& ns, uint32_t ifindex) {
  auto dump = kernel_.DumpQdiscs(ns);
  if (!dump) return dump.error();
  return std::make_shared<const tc::TcObjects>(tc::KeepInterface(std::move(dump).value(), ifindex));
}

Result<Shared<tc::TcObjects>> DirectSource::Classes(const std::string& ns, uint32_t ifindex) {
  const uint32_t one[] = {ifindex};
  return DumpClasses(kernel_, ns, one).at(ifindex);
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

Result<Shared<tc::TcObjects>> ScrapeReading::Qdiscs(const std::string& ns, uint32_t ifindex) {
  auto it = qdiscs_.find(ns);
  if (it == qdiscs_.end()) {
    auto dump = kernel_.DumpQdiscs(ns);
    Result<QdiscsByLink> split = dump.has_error() ? Result<QdiscsByLink>(dump.error())
                                                  : Result<QdiscsByLink>(QdiscsByLink{});
    if (dump) {
      std::unordered_map<uint32_t, tc::TcObjects> grouped;
      for (auto& object : dump.value()) grouped[object.ifindex].push_back(std::move(object));
      for (auto& [index, objects] : grouped) {
        split.value().emplace(index, std::make_shared<const tc::TcObjects>(std::move(objects)));
      }
    }
    it = qdiscs_.emplace(ns, std::move(split)).first;
  }
  if (!it->second) return it->second.error();
  const auto& by_link = it->second.value();
  auto found = by_link.find(ifindex);
  return found == by_link.end() ? NoObjects() : found->second;
}

Result<Shared<tc::TcObjects>> ScrapeReading::Classes(const std::string& ns, uint32_t ifindex) {
  auto it = classes_.find(ns);
  if (it == classes_.end()) {
    static_cast<void>(Interfaces(ns));  // lists the links and starts their class dumps
    auto read = class_read_ahead_.Take(ns);
    it = classes_.emplace(ns, read ? std::move(*read) : DumpClasses(kernel_, ns, {})).first;
  }
  auto found = it->second.find(ifindex);
  if (found == it->second.end()) {  // not among the listed interfaces
    const uint32_t one[] = {ifindex};
    found = it->second.emplace(ifindex, DumpClasses(kernel_, ns, one).at(ifindex)).first;
  }
  return found->second;
}

}  // namespace shaperstat::collectors
