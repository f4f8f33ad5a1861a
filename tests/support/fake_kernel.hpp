#pragma once
// A kernel made of data: namespaces, links and dumps set by the test, with
// failures injected per namespace or link, and every read counted. Each
// connection is the exporter's own NamespaceConnection; the fake answers its
// dump requests with netlink replies (the records set by the test, framed as
// the kernel frames them, or raw replies) through the dump engine, so a test
// reads them as a scrape reads the kernel.

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/netlink_replies.hpp"
#include "tc/kernel.hpp"
#include "tc/netlink.hpp"

namespace shaperstat::testing {

struct FakeNamespace {
  tc::Links links;
  tc::TcObjects qdiscs;                       // the whole namespace's dump
  std::map<uint32_t, tc::TcObjects> classes;  // per ifindex
  // Filter dump entries per ifindex and parent, as the kernel lists them.
  std::map<std::pair<uint32_t, uint32_t>, tc::TcObjects> filters;
  // Replies served as they are instead of the records above (captured or
  // fuzzed bytes): one datagram, the qdisc dump's or a link's class dump's.
  std::optional<ReplyBytes> qdisc_reply;
  std::map<uint32_t, ReplyBytes> class_replies;
  std::optional<ReplyBytes> filter_reply;  // served for every filter dump
  // Or one per ifindex and parent (captured dumps); the others are empty.
  std::map<std::pair<uint32_t, uint32_t>, ReplyBytes> filter_replies;
  uint64_t inode = 0;
  tc::Attribution who;                                           // its container and pod
  std::optional<std::string> connect_error;                      // Connect fails
  std::optional<Error> links_error;                              // the link listing fails
  std::optional<Error> qdiscs_error;                             // the qdisc dump fails
  std::map<uint32_t, Error> class_errors;                        // the class dump of a link fails
  std::map<std::pair<uint32_t, uint32_t>, Error> filter_errors;  // a filter dump fails
};

class FakeKernel : public tc::Kernel {
 public:
  std::vector<std::pair<std::string, FakeNamespace>> namespaces;  // in list order
  std::optional<std::string> namespaces_error;
  std::optional<Error> scan_failure;  // the pass over /proc fell short

  struct Calls {
    int namespaces = 0;
    std::map<std::string, int> connects;
    std::map<std::string, int> links;
    std::map<std::string, int> qdiscs;
    std::map<std::pair<std::string, uint32_t>, int> classes;
    std::map<std::pair<std::string, std::pair<uint32_t, uint32_t>>, int> filters;
  } calls;

  Result<tc::NamespaceList> NetNamespaces() override {
    ++calls.namespaces;
    if (namespaces_error) return Error{*namespaces_error};
    tc::NamespaceList list{{}, scan_failure};
    for (const auto& [name, ns] : namespaces) {
      // Namespaces come from a folder, but a last one named "default": the
      // program's own.
      const bool own = name == tc::kDefaultNamespace && &ns == &namespaces.back().second;
      list.entries.push_back(
          {.name = name, .inode = ns.inode, .dir = own ? "" : "/fake/netns", .who = ns.who});
    }
    return list;
  }

  Result<std::unique_ptr<tc::NamespaceConnection>> Connect(const std::string& name) override {
    ++calls.connects[name];
    const FakeNamespace& ns = Find(name);
    if (ns.connect_error) return Error{*ns.connect_error};
    return std::make_unique<tc::NamespaceConnection>(std::make_unique<Replies>(*this, name, ns));
  }

 private:
  // Answers each dump request of one namespace.
  class Replies final : public tc::DumpRunner {
   public:
    Replies(FakeKernel& kernel, std::string name, const FakeNamespace& ns)
        : kernel_(kernel), name_(std::move(name)), ns_(ns) {}

    Status Run(const tc::DumpRequest& request, tc::DumpSink& sink) override {
      nlmsghdr header;
      std::memcpy(&header, request.bytes.data(), sizeof(header));
      switch (header.nlmsg_type) {
        case RTM_GETLINK:
          ++kernel_.calls.links[name_];
          if (ns_.links_error) return *ns_.links_error;
          return Serve(DumpReply(Messages(ns_.links)), request, sink);
        case RTM_GETQDISC:
          ++kernel_.calls.qdiscs[name_];
          if (ns_.qdiscs_error) return *ns_.qdiscs_error;
          if (ns_.qdisc_reply) return Serve({*ns_.qdisc_reply}, request, sink);
          return Serve(DumpReply(Messages(RTM_NEWQDISC, ns_.qdiscs)), request, sink);
        case RTM_GETTCLASS:
          return RunClassDump(request, sink);
        case RTM_GETTFILTER:
          return RunFilterDump(request, sink);
        default:
          return Error{"fake kernel: no replies to message type " +
                       std::to_string(header.nlmsg_type)};
      }
    }

   private:
    Status RunClassDump(const tc::DumpRequest& request, tc::DumpSink& sink) {
      tcmsg asked;
      std::memcpy(&asked, request.bytes.data() + NLMSG_HDRLEN, sizeof(asked));
      const auto ifindex = static_cast<uint32_t>(asked.tcm_ifindex);
      ++kernel_.calls.classes[{name_, ifindex}];
      if (auto it = ns_.class_errors.find(ifindex); it != ns_.class_errors.end()) {
        return it->second;
      }
      if (auto it = ns_.class_replies.find(ifindex); it != ns_.class_replies.end()) {
        return Serve({it->second}, request, sink);
      }
      const auto it = ns_.classes.find(ifindex);
      return Serve(DumpReply(it == ns_.classes.end() ? std::vector<ReplyBytes>{}
                                                     : Messages(RTM_NEWTCLASS, it->second)),
                   request, sink);
    }

    Status RunFilterDump(const tc::DumpRequest& request, tc::DumpSink& sink) {
      tcmsg asked;
      std::memcpy(&asked, request.bytes.data() + NLMSG_HDRLEN, sizeof(asked));
      const std::pair<uint32_t, uint32_t> at{static_cast<uint32_t>(asked.tcm_ifindex),
                                             asked.tcm_parent};
      ++kernel_.calls.filters[{name_, at}];
      if (auto it = ns_.filter_errors.find(at); it != ns_.filter_errors.end()) return it->second;
      if (ns_.filter_reply) return Serve({*ns_.filter_reply}, request, sink);
      if (auto it = ns_.filter_replies.find(at); it != ns_.filter_replies.end()) {
        return Serve({it->second}, request, sink);
      }
      const auto it = ns_.filters.find(at);
      return Serve(DumpReply(it == ns_.filters.end() ? std::vector<ReplyBytes>{}
                                                     : Messages(RTM_NEWTFILTER, it->second)),
                   request, sink);
    }

    static std::vector<ReplyBytes> Messages(const tc::Links& links) {
      std::vector<ReplyBytes> messages;
      for (const tc::LinkEntry& link : links) messages.push_back(LinkMessage(link));
      return messages;
    }
    static std::vector<ReplyBytes> Messages(uint16_t type, const tc::TcObjects& objects) {
      std::vector<ReplyBytes> messages;
      for (const tc::TcObject& object : objects) messages.push_back(TcMessage(type, object));
      return messages;
    }
    Status Serve(const std::vector<ReplyBytes>& datagrams, const tc::DumpRequest& request,
                 tc::DumpSink& sink) {
      return ServeDump(datagrams, request, sink, buffer_);
    }

    FakeKernel& kernel_;
    std::string name_;
    const FakeNamespace& ns_;
    tc::ReceiveBuffer buffer_;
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
