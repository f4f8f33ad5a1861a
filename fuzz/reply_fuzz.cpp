// The whole reply path under a fuzzer: the input is one datagram of a dump
// reply. It runs through the dump engine (framing, the dump loop, the
// decoders) as a qdisc dump and as a class dump, the objects go through every
// collector into samples, and the samples through the text and protobuf
// encoders.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "collectors/registry.hpp"
#include "common/unique_fd.hpp"
#include "metrics/model.hpp"
#include "metrics/proto_format.hpp"
#include "metrics/text_format.hpp"
#include "support/fake_kernel.hpp"
#include "tc/decode.hpp"
#include "tc/netlink.hpp"

namespace {

using namespace shaperstat;

// Runs one dump whose only reply is `datagram`, over a socket pair whose far
// end plays the kernel. The replies' port is not checked (port id 0) and the
// sequence number is the first message's, so that captured dumps pass.
Result<tc::TcObjects> DumpOf(const std::vector<uint8_t>& datagram, tc::DumpRequest request) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error{"socketpair failed"};
  }
  const UniqueFd ours(fds[0]);
  const UniqueFd theirs(fds[1]);
  uint32_t seq = 1;
  if (datagram.size() >= sizeof(nlmsghdr)) {
    std::memcpy(&seq, datagram.data() + offsetof(nlmsghdr, nlmsg_seq), sizeof(seq));
  }
  if (::send(theirs.get(), datagram.data(), datagram.size(), 0) < 0) {
    return Error{"send failed"};
  }
  ::shutdown(theirs.get(), SHUT_WR);
  tc::ReceiveBuffer buffer;
  return tc::DumpRecords<tc::TcObject>(tc::DumpChannel{ours.get(), 0, seq, &buffer}, request,
                                       tc::DecodeTcRecord);
}

// One namespace whose links are the interfaces the objects name, after a
// loopback device; some names carry a byte that is no UTF-8.
testing::FakeNamespace ReplayedNamespace(const tc::TcObjects& qdiscs,
                                         const tc::TcObjects& classes) {
  testing::FakeNamespace ns;
  std::set<uint32_t> indexes;
  for (const auto* objects : {&qdiscs, &classes}) {
    for (const tc::TcObject& object : *objects) indexes.insert(object.ifindex);
  }
  ns.links.push_back(testing::Loopback());
  for (uint32_t index : indexes) {
    std::string name = "if" + std::to_string(index);
    if (index % 5 == 3) name += "\xff";
    ns.links.push_back(testing::Link(index, std::move(name)));
  }
  ns.qdiscs = qdiscs;
  for (const tc::TcObject& object : classes) ns.classes[object.ifindex].push_back(object);
  return ns;
}

}  // namespace

// The log lines of a million runs would only slow the fuzzer down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> datagram(data, data + size);
  auto qdiscs = DumpOf(datagram, tc::MakeQdiscDumpRequest());
  auto classes = DumpOf(datagram, tc::MakeClassDumpRequest(0));
  if (!qdiscs && !classes) return 0;

  testing::FakeKernel kernel;
  kernel.namespaces = {{"default", ReplayedNamespace(qdiscs ? qdiscs.value() : tc::TcObjects{},
                                                     classes ? classes.value() : tc::TcObjects{})}};
  auto collectors = std::make_shared<collectors::Registry>(kernel);
  collectors::RegisterAll(*collectors);
  metrics::Registry registry;
  if (!registry.Register(collectors)) __builtin_trap();
  auto families = registry.Gather();
  if (!families) return 0;
  std::string text;
  metrics::AppendText(text, families.value());
  std::string proto;
  metrics::AppendDelimitedProto(proto, families.value());
  return 0;
}
