#pragma once
// Netlink replies made from records, framed as the kernel frames them, and a
// far end that serves them to the dump engine: what the fake kernel answers
// its requests with.

#include <linux/gen_stats.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/errno_text.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "support/message_builder.hpp"
#include "tc/netlink.hpp"
#include "tc/types.hpp"

namespace shaperstat::testing {

using ReplyBytes = std::vector<uint8_t>;

inline ReplyBytes LinkMessage(const tc::LinkEntry& link) {
  ifinfomsg header{};
  header.ifi_index = static_cast<int>(link.index);
  header.ifi_flags = link.flags;
  tc::testing::MessageBuilder message(RTM_NEWLINK);
  message.FixedHeader(header).AttrBytes(IFLA_IFNAME, link.name + '\0');
  return message.Bytes();
}

// An RTM_NEWQDISC, RTM_NEWTCLASS or RTM_NEWTFILTER message that decodes into `object`: the
// counters of TCA_STATS2 go in the nested attributes its flags say were sent.
inline ReplyBytes TcMessage(uint16_t type, const tc::TcObject& object) {
  const uint32_t words[5] = {object.family, object.ifindex, object.handle, object.parent,
                             object.info};
  tc::testing::MessageBuilder message(type);
  message.FixedHeader(words);
  if (!object.kind.empty()) message.AttrBytes(TCA_KIND, object.kind + '\0');
  if (!object.options.empty()) {
    message.Attr(TCA_OPTIONS, object.options.data(), object.options.size());
  }
  if (const auto& s = object.stats) {
    tc_stats stats{};
    stats.bytes = s->bytes;
    stats.packets = s->packets;
    stats.drops = s->drops;
    stats.overlimits = s->overlimits;
    stats.bps = s->bps;
    stats.pps = s->pps;
    stats.qlen = s->qlen;
    stats.backlog = s->backlog;
    message.AttrStruct(TCA_STATS, stats);
  }
  if (const auto& s = object.stats2) {
    message.BeginNest(TCA_STATS2);
    if (s->has_basic) message.AttrStruct(TCA_STATS_BASIC, gnet_stats_basic{s->bytes, s->packets});
    if (s->has_queue) {
      message.AttrStruct(TCA_STATS_QUEUE, gnet_stats_queue{s->qlen, s->backlog, s->drops,
                                                           s->requeues, s->overlimits});
    }
    if (s->packets64) message.AttrU64(TCA_STATS_PKT64, *s->packets64);
    message.EndNest();
  }
  if (object.xstats) message.Attr(TCA_XSTATS, object.xstats->data(), object.xstats->size());
  if (type == RTM_NEWTFILTER) message.AttrU32(TCA_CHAIN, object.chain);
  return message.Bytes();
}

// A dump's reply: its messages, then NLMSG_DONE, in datagrams of a few kilobytes.
inline std::vector<ReplyBytes> DumpReply(const std::vector<ReplyBytes>& messages) {
  constexpr std::size_t kDatagram = 8 * 1024;
  tc::testing::MessageBuilder done(NLMSG_DONE);
  done.FixedHeader(int32_t{0});
  std::vector<ReplyBytes> datagrams(1);
  for (const ReplyBytes& message : messages) {
    if (!datagrams.back().empty() && datagrams.back().size() + message.size() > kDatagram) {
      datagrams.emplace_back();
    }
    datagrams.back().insert(datagrams.back().end(), message.begin(), message.end());
  }
  const ReplyBytes end = done.Bytes();
  datagrams.back().insert(datagrams.back().end(), end.begin(), end.end());
  return datagrams;
}

// Sends `datagrams` into `fd` until one fails; returns how many were sent.
// With MSG_DONTWAIT in `flags`, a full socket ends the sending (EAGAIN).
inline std::size_t SendDatagrams(const std::vector<ReplyBytes>& datagrams, std::size_t first,
                                 int fd, int flags) {
  std::size_t next = first;
  while (next < datagrams.size() &&
         ::send(fd, datagrams[next].data(), datagrams[next].size(), MSG_NOSIGNAL | flags) >= 0) {
    ++next;
  }
  return next;
}

// Runs `request` through the dump engine against `datagrams`, sent by the far
// end of a socket pair that plays the kernel and then ends the stream. The
// replies' port is not checked (port id 0) and the dump's sequence number is
// that of the first message, so that captured replies pass as they are. What
// the socket holds is sent before the engine reads; a thread sends the rest
// while it reads, if there is any.
inline Status ServeDump(const std::vector<ReplyBytes>& datagrams, const tc::DumpRequest& request,
                        tc::DumpSink& sink, tc::ReceiveBuffer& buffer) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error{"socketpair: " + ErrnoText(errno)};
  }
  UniqueFd ours(fds[0]);
  const UniqueFd theirs(fds[1]);
  const timeval limit{5, 0};  // a fault in the engine fails the test, never hangs it
  ::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  uint32_t seq = 1;
  if (!datagrams.empty() && datagrams.front().size() >= sizeof(nlmsghdr)) {
    std::memcpy(&seq, datagrams.front().data() + offsetof(nlmsghdr, nlmsg_seq), sizeof(seq));
  }
  const std::size_t sent = SendDatagrams(datagrams, 0, theirs.get(), MSG_DONTWAIT);
  std::thread far_end;
  if (sent < datagrams.size() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    far_end = std::thread([&datagrams, &theirs, sent] {
      SendDatagrams(datagrams, sent, theirs.get(), 0);
      ::shutdown(theirs.get(), SHUT_WR);
    });
  } else {
    ::shutdown(theirs.get(), SHUT_WR);
  }
  auto status = tc::RunDump(tc::DumpChannel{ours.get(), 0, seq, &buffer}, request, sink);
  ours.reset();  // what was not read is dropped: a far end still sending stops
  if (far_end.joinable()) far_end.join();
  return status;
}

}  // namespace shaperstat::testing
