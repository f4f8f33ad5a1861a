#pragma once
// Decoding of rtnetlink replies into records. Every length is checked: a reply
// that is truncated or malformed is an error, never read past its end. Each
// message given here is whole (its nlmsg_len bytes readable), as the dump
// engine's framing check makes sure.

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "tc/types.hpp"

namespace shaperstat::tc {

// The error of a reply that cannot be decoded, here or in the dump engine's
// framing: "malformed netlink reply: " and `what`.
Error MalformedReply(std::string_view what);

// Whether a read failed because the kernel's reply could not be decoded.
inline bool IsMalformedReply(const Error& error) { return error.kind == ErrorKind::kMalformed; }

// One RTM_NEWLINK message. Empty when the link carries no IFLA_IFNAME.
Result<std::optional<LinkEntry>> DecodeLink(const nlmsghdr& message);

// One RTM_NEWQDISC, RTM_NEWTCLASS or RTM_NEWTFILTER message: the tcmsg words, TCA_KIND,
// TCA_STATS, TCA_STATS2 (basic, queue and 64-bit packet counters), TCA_XSTATS
// (or, without it, TCA_STATS2's TCA_STATS_APP), TCA_OPTIONS as raw bytes and,
// for a filter (RTM_NEWTFILTER), TCA_CHAIN.
// Other attributes are ignored.
Result<TcObject> DecodeTcObject(const nlmsghdr& message);

// The action list of a filter (the payload of its classifier's action
// attribute): one nest per action, numbered from 1 in the order they run,
// each with TCA_ACT_KIND, TCA_ACT_STATS (read as TCA_STATS2 is),
// TCA_ACT_INDEX where sent, and TCA_ACT_OPTIONS as raw bytes. Fails on a
// malformed nest or an action without a kind.
Result<TcActions> DecodeActions(std::span<const uint8_t> list);

// DecodeTcObject in the form that RecordSink and RawDump::Records take: every
// message is a record.
Result<std::optional<TcObject>> DecodeTcRecord(const nlmsghdr& message);

}  // namespace shaperstat::tc
