#pragma once
// A kernel made of data: namespaces, links and dumps set by the test, with
// failures injected per namespace or link, and every read counted.

#include <net/if.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tc/kernel.hpp"

namespace shaperstat::testing {

struct FakeNamespace {
  tc::Links links;
  tc::TcObjects qdiscs;                       // the whole namespace's dump
  std::map<uint32_t, tc::TcObjects> classes;  // per ifindex
  std::optional<std::string> connect_error;   // Connect fails
  std::optional<Error> links_error;           // ListLinks fails
  std::optional<Error> qdiscs_error;          // DumpQdiscs fails
  std::map<uint32_t, Error> class_errors;     // DumpClasses fails for a link
};

class FakeKernel : public tc::Kernel {
 public:
  std::vector<std::pair<std::string, FakeNamespace>> namespaces;  // in list order
  std::optional<std::string> namespaces_error;

  struct Calls {
    int namespaces = 0;
    std::map<std::string, int> connects;
    std::map<std::string, int> links;
    std::map<std::string, int> qdiscs;
    std::map<std::pair<std::string, uint32_t>, int> classes;
  } calls;

  Result<std::vector<std::string>> NetNamespaces() override {
    ++calls.namespaces;
    if (namespaces_error) return Error{*namespaces_error};
    std::vector<std::string> names;
    for (const auto& [name, ns] : namespaces) names.push_back(name);
    return names;
  }

  Result<std::unique_ptr<tc::NamespaceConnection>> Connect(const std::string& name) override {
    ++calls.connects[name];
    const FakeNamespace& ns = Find(name);
    if (ns.connect_error) return Error{*ns.connect_error};
    return std::make_unique<Connection>(*this, name, ns);
  }

 private:
  class Connection final : public tc::NamespaceConnection {
   public:
    Connection(FakeKernel& kernel, std::string name, const FakeNamespace& ns)
        : kernel_(kernel), name_(std::move(name)), ns_(ns) {}

    Result<tc::Links> ListLinks() override {
      ++kernel_.calls.links[name_];
      if (ns_.links_error) return *ns_.links_error;
      return ns_.links;
    }
    Result<tc::TcObjects> DumpQdiscs() override {
      ++kernel_.calls.qdiscs[name_];
      if (ns_.qdiscs_error) return *ns_.qdiscs_error;
      return ns_.qdiscs;
    }
    Result<tc::TcObjects> DumpClasses(uint32_t ifindex) override {
      ++kernel_.calls.classes[{name_, ifindex}];
      if (auto it = ns_.class_errors.find(ifindex); it != ns_.class_errors.end()) {
        return it->second;
      }
      auto it = ns_.classes.find(ifindex);
      return it == ns_.classes.end() ? tc::TcObjects{} : it->second;
    }

   private:
    FakeKernel& kernel_;
    std::string name_;
    const FakeNamespace& ns_;
  };

  const FakeNamespace& Find(const std::string& name) const {
    for (const auto& [known, ns] : namespaces) {
      if (known == name) return ns;
    }
    static const FakeNamespace none;
    return none;
  }
};

inline tc::LinkEntry Loopback() { return {1, "lo", IFF_LOOPBACK | IFF_UP}; }
inline tc::LinkEntry Link(uint32_t index, std::string name) {
  return {index, std::move(name), IFF_UP};
}

inline tc::TcObject Object(uint32_t ifindex, std::string kind, uint32_t handle, uint32_t parent) {
  tc::TcObject object;
  object.ifindex = ifindex;
  object.kind = std::move(kind);
  object.handle = handle;
  object.parent = parent;
  return object;
}

inline tc::TcObject WithStats(tc::TcObject object, uint64_t bytes) {
  object.stats = tc::TcStats{bytes, 10, 1, 2, 300, 4, 5, 600};
  object.stats2 = tc::TcStats2{bytes, 10, 5, 600, 1, 7, 2, std::nullopt, true, true};
  return object;
}

}  // namespace shaperstat::testing
