// The whole reply path under a fuzzer: the input is one datagram of a dump
// reply. The fake kernel serves it as the reply to the qdisc dump and to the
// class dump of every link, so that it runs through the exporter's own reads
// (the dump engine's framing and dump loop, the dumps read ahead, the
// decoders); the objects go through every collector into samples, and the
// samples through the text and protobuf encoders.
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "collectors/registry.hpp"
#include "metrics/model.hpp"
#include "metrics/proto_format.hpp"
#include "metrics/text_format.hpp"
#include "support/fake_kernel.hpp"
#include "support/netlink_replies.hpp"
#include "tc/decode.hpp"
#include "tc/netlink.hpp"

namespace {

using namespace shaperstat;

// Each link is one more class dump per run: the first few interfaces named are listed.
constexpr std::size_t kMaxLinks = 8;

// The interfaces that the objects of the datagram name, read as a dump of
// each kind reads them.
std::set<uint32_t> NamedInterfaces(const testing::ReplyBytes& datagram) {
  std::set<uint32_t> indexes;
  for (const tc::DumpRequest& request : {tc::MakeQdiscDumpRequest(), tc::MakeClassDumpRequest(0)}) {
    tc::RecordSink<tc::TcObject, decltype(&tc::DecodeTcRecord)> sink(tc::DecodeTcRecord);
    tc::ReceiveBuffer buffer;
    if (!testing::ServeDump({datagram}, request, sink, buffer)) continue;
    for (const tc::TcObject& object : sink.TakeRecords()) indexes.insert(object.ifindex);
  }
  return indexes;
}

// One namespace whose links are the interfaces the datagram names, after a
// loopback device; some names carry a byte that is no UTF-8. Every dump of it
// is answered with the datagram.
testing::FakeNamespace ReplayedNamespace(const testing::ReplyBytes& datagram) {
  testing::FakeNamespace ns;
  ns.links.push_back(testing::Loopback());
  for (uint32_t index : NamedInterfaces(datagram)) {
    if (ns.links.size() > kMaxLinks) break;
    std::string name = "if" + std::to_string(index);
    if (index % 5 == 3) name += "\xff";
    ns.links.push_back(testing::Link(index, std::move(name)));
    ns.class_replies[index] = datagram;
  }
  ns.qdisc_reply = datagram;
  return ns;
}

}  // namespace

// The log lines of a million runs would only slow the fuzzer down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FakeKernel kernel;
  kernel.namespaces = {{"default", ReplayedNamespace(testing::ReplyBytes(data, data + size))}};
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
