/*
 * Checks how netlink messages about qdiscs and links are decoded, using messages built by hand.
 * Each table case appends attributes to a fresh qdisc message; the decoded object then goes to the
 * case's check, or the error is compared word for word. The helper functions supply both the bytes
 * sent and the values expected, so the two cannot drift apart. Separate tests cover messages too
 * short for their fixed header, and links, where a missing name is not an error.
 */
#include "tc/decode.hpp"

#include <gtest/gtest.h>
#include <linux/gen_stats.h>
#include <linux/if.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <functional>
#include <optional>
#include <string>

#include "support/message_builder.hpp"

namespace shaperstat::tc {
namespace {

using testing::MessageBuilder;

// The info value is fixed at 7 so that the decoder's copy of it can be told from a field left at
// zero.
tcmsg Header(uint32_t ifindex, uint32_t handle, uint32_t parent) {
  tcmsg header{};
  header.tcm_family = AF_UNSPEC;
  header.tcm_ifindex = static_cast<int>(ifindex);
  header.tcm_handle = handle;
  header.tcm_parent = parent;
  header.tcm_info = 7;
  return header;
}

// Each field has its own value, so two swapped fields show up. The byte count needs more than 32
// bits: cut to 32, 0x1'0000'0001 would come out as 1.
tc_stats Stats() {
  tc_stats s{};
  s.bytes = 0x1'0000'0001ULL;
  s.packets = 11;
  s.drops = 12;
  s.overlimits = 13;
  s.bps = 14;
  s.pps = 15;
  s.qlen = 16;
  s.backlog = 17;
  return s;
}

// Differs from Stats() in both counters, which shows whether a value came from TCA_STATS or from
// TCA_STATS2.
gnet_stats_basic Basic() {
  gnet_stats_basic b{};
  b.bytes = 0x2'0000'0002ULL;
  b.packets = 21;
  return b;
}

// In the order of the struct: qlen, backlog, drops, requeues, overlimits. ExpectStats2 repeats
// these numbers.
gnet_stats_queue Queue() { return gnet_stats_queue{31, 32, 33, 34, 35}; }

// A root qdisc on link 3 with handle 0x10000, which is major 1 and minor 0, written "1:" by tc.
// Returned by value, so no case sees another's attributes.
MessageBuilder Qdisc() {
  MessageBuilder m(RTM_NEWQDISC);
  m.FixedHeader(Header(3, 0x10000, TC_H_ROOT));
  return m;
}

// Cases that expect an error leave check null, as it is called only when error is empty.
struct DecodeCase {
  const char* name;
  std::function<void(MessageBuilder&)> build;
  std::string error;  // empty: the decode succeeds and `check` looks at the object
  std::function<void(const TcObject&)> check;
};

// The flags tell which of the two structs the message carried. Counters of an absent one must read
// zero, while stats2 itself must be present even when the nest was empty.
void ExpectStats2(const TcObject& o, bool basic, bool queue) {
  ASSERT_TRUE(o.stats2);
  EXPECT_EQ(o.stats2->bytes, basic ? Basic().bytes : 0);
  EXPECT_EQ(o.stats2->packets, basic ? Basic().packets : 0);
  EXPECT_EQ(o.stats2->qlen, queue ? 31U : 0);
  EXPECT_EQ(o.stats2->backlog, queue ? 32U : 0);
  EXPECT_EQ(o.stats2->drops, queue ? 33U : 0);
  EXPECT_EQ(o.stats2->requeues, queue ? 34U : 0);
  EXPECT_EQ(o.stats2->overlimits, queue ? 35U : 0);
}

// Attributes that are missing or unknown are tolerated, while those that are too short or overrun
// their container refuse the whole message. Overrun errors name the container, which tells a bad
// attribute in the message from one inside TCA_STATS2.
const DecodeCase kDecodeCases[] = {
    {"every attribute",
     [](MessageBuilder& m) {
       // The explicit length of 4 keeps the NUL in the payload; the decoded kind must come without
       // it.
       m.AttrBytes(TCA_KIND, std::string("htb\0", 4))
           .AttrU64(TCA_MAX + 9, 5)  // unknown to this build: ignored
           .AttrStruct(TCA_STATS, Stats())
           .BeginNest(TCA_STATS2)
           .AttrStruct(TCA_STATS_BASIC, Basic())
           .AttrStruct(TCA_STATS_QUEUE, Queue())
           .AttrU64(TCA_STATS_PKT64, 0x3'0000'0003ULL)
           .AttrU64(TCA_STATS_MAX + 4, 1)
           .EndNest()
           .AttrBytes(TCA_XSTATS, "\x01\x02\x03")
           .BeginNest(TCA_OPTIONS)
           .AttrU64(1, 9)
           .EndNest();
     },
     "",
     [](const TcObject& o) {
       EXPECT_EQ(o.family, AF_UNSPEC);
       EXPECT_EQ(o.ifindex, 3U);
       EXPECT_EQ(o.handle, 0x10000U);
       EXPECT_EQ(o.parent, TC_H_ROOT);
       EXPECT_EQ(o.info, 7U);
       EXPECT_EQ(o.kind, "htb");
       ASSERT_TRUE(o.stats);
       // Filled by position, so it relies on TcStats declaring its fields in this order, from
       // bytes to backlog.
       const TcStats expected{0x1'0000'0001ULL, 11, 12, 13, 14, 15, 16, 17};
       EXPECT_EQ(o.stats->bytes, expected.bytes);
       EXPECT_EQ(o.stats->packets, expected.packets);
       EXPECT_EQ(o.stats->drops, expected.drops);
       EXPECT_EQ(o.stats->overlimits, expected.overlimits);
       EXPECT_EQ(o.stats->bps, expected.bps);
       EXPECT_EQ(o.stats->pps, expected.pps);
       EXPECT_EQ(o.stats->qlen, expected.qlen);
       EXPECT_EQ(o.stats->backlog, expected.backlog);
       ExpectStats2(o, true, true);
       // The 64-bit packet count is kept beside the 32-bit one and does not replace it: packets is
       // still 21 here.
       EXPECT_EQ(o.stats2->packets64, 0x3'0000'0003ULL);
       EXPECT_EQ(o.xstats, (tc::Bytes{1, 2, 3}));
       // Options are kept as raw bytes, inner attribute header included but not the nest's own: 4
       // + 8 = 12.
       EXPECT_EQ(o.options.size(), MNL_ATTR_HDRLEN + sizeof(uint64_t));
     }},
    {"TCA_STATS without TCA_STATS2", [](MessageBuilder& m) { m.AttrStruct(TCA_STATS, Stats()); },
     "",
     [](const TcObject& o) {
       EXPECT_TRUE(o.stats);
       EXPECT_FALSE(o.stats2);
       EXPECT_FALSE(o.xstats);
       // A message without TCA_KIND decodes to an empty kind, whereas a TCA_KIND that is present
       // but empty is refused in the last case.
       EXPECT_EQ(o.kind, "");
     }},
    {"TCA_STATS2 without TCA_STATS",
     [](MessageBuilder& m) {
       m.BeginNest(TCA_STATS2)
           .AttrStruct(TCA_STATS_BASIC, Basic())
           .AttrStruct(TCA_STATS_QUEUE, Queue())
           .EndNest();
     },
     "",
     [](const TcObject& o) {
       EXPECT_FALSE(o.stats);
       ExpectStats2(o, true, true);
       // A count that was not sent stays absent, so it cannot be mistaken for a count of zero.
       EXPECT_FALSE(o.stats2->packets64);
     }},
    {"TCA_STATS2 without the basic counters",
     [](MessageBuilder& m) {
       // The queue counters must arrive even though the struct that normally precedes them is
       // missing.
       m.BeginNest(TCA_STATS2).AttrStruct(TCA_STATS_QUEUE, Queue()).EndNest();
     },
     "", [](const TcObject& o) { ExpectStats2(o, false, true); }},
    {"TCA_STATS2 without the queue counters",
     [](MessageBuilder& m) {
       m.BeginNest(TCA_STATS2).AttrStruct(TCA_STATS_BASIC, Basic()).EndNest();
     },
     "", [](const TcObject& o) { ExpectStats2(o, true, false); }},
    {"empty TCA_STATS2", [](MessageBuilder& m) { m.BeginNest(TCA_STATS2).EndNest(); }, "",
     [](const TcObject& o) { ExpectStats2(o, false, false); }},
    {"kind with trailing NULs and empty TCA_XSTATS",
     [](MessageBuilder& m) {
       // Eight letters and three NULs make 11 bytes; every trailing NUL has to go, not just one.
       m.AttrBytes(TCA_KIND, std::string("fq_codel\0\0\0", 11)).AttrBytes(TCA_XSTATS, "");
     },
     "",
     [](const TcObject& o) {
       EXPECT_EQ(o.kind, "fq_codel");
       // An empty attribute gives present but empty bytes, unlike a missing one, for which xstats
       // is unset.
       EXPECT_EQ(o.xstats, tc::Bytes{});
     }},
    // cake sends its statistics only as TCA_STATS2's TCA_STATS_APP; other
    // kinds send the same bytes twice, and TCA_XSTATS is the copy kept.
    {"TCA_STATS_APP without TCA_XSTATS",
     [](MessageBuilder& m) {
       m.BeginNest(TCA_STATS2).AttrBytes(TCA_STATS_APP, "\x04\x05").EndNest();
     },
     "",
     [](const TcObject& o) {
       EXPECT_EQ(o.xstats, (tc::Bytes{4, 5}));
     }},
    {"TCA_STATS_APP beside TCA_XSTATS",
     [](MessageBuilder& m) {
       // The copy that must lose comes first in the message and holds a different byte, so the
       // result shows which attribute was taken.
       m.BeginNest(TCA_STATS2)
           .AttrBytes(TCA_STATS_APP, "\x02")
           .EndNest()
           .AttrBytes(TCA_XSTATS, "\x01");
     },
     "", [](const TcObject& o) { EXPECT_EQ(o.xstats, (tc::Bytes{1})); }},
    {"TCA_STATS of the 32-bit layout (36 bytes)",
     [](MessageBuilder& m) {
       // The fields take 8 + 7 * 4 = 36 bytes, but on 64-bit machines alignment rounds the struct
       // up to 40. A decoder asking for sizeof(tc_stats) would refuse this message. Backlog is the
       // last field, in bytes 32 to 35, so reading it proves that the whole layout was used.
       const tc_stats s = Stats();
       m.Attr(TCA_STATS, &s, 36);
     },
     "", [](const TcObject& o) { EXPECT_EQ(o.stats->backlog, 17U); }},
    {"attribute length past the end",
     [](MessageBuilder& m) { m.AttrBytes(TCA_KIND, "htb").GrowLastAttr(8); },
     "malformed netlink reply: attribute past the end of a tcmsg message", nullptr},
    {"attribute length 0 (no header)",
     [](MessageBuilder& m) { m.AttrBytes(TCA_KIND, "htb").SetLastAttrLength(0); },
     "malformed netlink reply: attribute past the end of a tcmsg message", nullptr},
    {"attribute length below its header",
     [](MessageBuilder& m) { m.AttrBytes(TCA_KIND, "htb").SetLastAttrLength(3); },
     "malformed netlink reply: attribute past the end of a tcmsg message", nullptr},
    {"attribute length 0xFFFF",
     [](MessageBuilder& m) { m.AttrBytes(TCA_KIND, "htb").SetLastAttrLength(0xFFFF); },
     "malformed netlink reply: attribute past the end of a tcmsg message", nullptr},
    {"nested attribute of length 0",
     [](MessageBuilder& m) {
       // The length is changed before EndNest, while the queue attribute is still the last one;
       // the nest's own length stays valid.
       m.BeginNest(TCA_STATS2).AttrStruct(TCA_STATS_QUEUE, Queue()).SetLastAttrLength(0).EndNest();
     },
     "malformed netlink reply: attribute past the end of TCA_STATS2", nullptr},
    {"nested attribute length 0xFFFF",
     [](MessageBuilder& m) {
       m.BeginNest(TCA_STATS2).AttrStruct(TCA_STATS_QUEUE, Queue()).SetLastAttrLength(0xFFFF);
       m.EndNest();
     },
     "malformed netlink reply: attribute past the end of TCA_STATS2", nullptr},
    {"nested attribute past the end of TCA_STATS2",
     [](MessageBuilder& m) {
       // Header and counters take 4 + 20 = 24 bytes, and growing by 4 claims 28. This is the
       // smallest aligned overrun of the nest.
       m.BeginNest(TCA_STATS2).AttrStruct(TCA_STATS_QUEUE, Queue()).GrowLastAttr(4).EndNest();
     },
     "malformed netlink reply: attribute past the end of TCA_STATS2", nullptr},
    {"short TCA_STATS",
     [](MessageBuilder& m) {
       const tc_stats s = Stats();
       // 20 bytes end in the middle of the struct, below the 36 that even the 32-bit layout needs.
       m.Attr(TCA_STATS, &s, 20);
     },
     "malformed netlink reply: TCA_STATS holds 20 bytes, needs 36", nullptr},
    {"short TCA_STATS_BASIC",
     [](MessageBuilder& m) {
       const gnet_stats_basic b = Basic();
       // Eight bytes hold the byte count but not the 4-byte packet count after it. The need is 12
       // and not sizeof, which is 16 where the struct is padded to 8-byte alignment.
       m.BeginNest(TCA_STATS2).Attr(TCA_STATS_BASIC, &b, 8).EndNest();
     },
     "malformed netlink reply: TCA_STATS_BASIC holds 8 bytes, needs 12", nullptr},
    {"short TCA_STATS_QUEUE",
     [](MessageBuilder& m) {
       const gnet_stats_queue q = Queue();
       // Four of the five 32-bit counters are there; the missing one is overlimits.
       m.BeginNest(TCA_STATS2).Attr(TCA_STATS_QUEUE, &q, 16).EndNest();
     },
     "malformed netlink reply: TCA_STATS_QUEUE holds 16 bytes, needs 20", nullptr},
    {"TCA_STATS_PKT64 of four bytes",
     [](MessageBuilder& m) {
       // A 32-bit value must be refused here and not widened.
       const uint32_t four = 4;
       m.BeginNest(TCA_STATS2).AttrStruct(TCA_STATS_PKT64, four).EndNest();
     },
     "malformed netlink reply: TCA_STATS_PKT64 is no 64-bit number", nullptr},
    {"empty TCA_KIND", [](MessageBuilder& m) { m.AttrBytes(TCA_KIND, ""); },
     "malformed netlink reply: TCA_KIND is empty", nullptr},
};

// The cases differ only in what build appends, since every message starts from the same valid
// header.
TEST(DecodeTcObjectTest, DecodesOrRejectsHandBuiltReplies) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    MessageBuilder m = Qdisc();
    c.build(m);
    auto object = DecodeTcObject(m.message());
    if (c.error.empty()) {
      ASSERT_TRUE(object) << object.error().message;
      c.check(object.value());
    } else {
      ASSERT_FALSE(object);
      EXPECT_EQ(object.error().message, c.error);
      // The error must also be recognisable by its class, so callers need not compare the text.
      EXPECT_TRUE(IsMalformedReply(object.error()));
    }
  }
}

// A tcmsg takes 20 bytes, and the three words give 12: family with padding, link index and handle.
TEST(DecodeTcObjectTest, RejectsMessagesTooShortForTcmsg) {
  const uint32_t three_words[3] = {0, 3, 0x10000};
  struct {
    const char* name;
    // When unset, the builder's own length stands, and the message is merely short. The values 0
    // and 16 - 4 = 12 are below the 16-byte netlink header, where an unsigned subtraction of the
    // header would wrap to a huge payload size.
    std::optional<uint32_t> length;  // set over the length of the three words
  } cases[] = {
      {"three words of tcmsg", std::nullopt},
      {"length 0", 0U},
      {"length below the netlink header", NLMSG_HDRLEN - 4},
      {"netlink header alone", NLMSG_HDRLEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBuilder m(RTM_NEWQDISC);
    m.FixedHeader(three_words);
    if (c.length) {
      m.SetLength(*c.length);
    }
    auto object = DecodeTcObject(m.message());
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().message, "malformed netlink reply: truncated tcmsg");
  }
}

// A link decodes to one of three results: a link, success without a link when no name was sent, or
// an error. The outer check is for the error, the inner one for the link.
TEST(DecodeLinkTest, ReadsIndexNameAndFlags) {
  ifinfomsg header{};
  header.ifi_index = 42;
  header.ifi_flags = IFF_UP | IFF_LOOPBACK;

  MessageBuilder named(RTM_NEWLINK);
  // The unknown attribute comes before the name, so the decoder has to step over it to find the
  // name.
  named.FixedHeader(header).AttrU64(IFLA_MAX + 3, 1).AttrBytes(IFLA_IFNAME, std::string("lo\0", 3));
  auto link = DecodeLink(named.message());
  ASSERT_TRUE(link) << link.error().message;
  ASSERT_TRUE(link.value());
  EXPECT_EQ(link.value()->index, 42U);
  EXPECT_EQ(link.value()->name, "lo");
  EXPECT_EQ(link.value()->flags, static_cast<uint32_t>(IFF_UP | IFF_LOOPBACK));

  MessageBuilder unnamed(RTM_NEWLINK);
  unnamed.FixedHeader(header).AttrU64(IFLA_MTU, 1500);
  auto skipped = DecodeLink(unnamed.message());
  ASSERT_TRUE(skipped) << skipped.error().message;
  // A message without a name is passed over instead of failing, so it need not end a listing of
  // links.
  EXPECT_FALSE(skipped.value());

  // Only the attributes up to the name are walked: one running past the end
  // before it is refused, one after it is never read.
  MessageBuilder broken_before(RTM_NEWLINK);
  // With no name found yet, the walk has to go through the MTU attribute and meets its overlong
  // length.
  broken_before.FixedHeader(header).AttrU64(IFLA_MTU, 1500).GrowLastAttr(8);
  auto refused = DecodeLink(broken_before.message());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "malformed netlink reply: attribute past the end of a ifinfomsg message");
  MessageBuilder broken_after(RTM_NEWLINK);
  // The same overlong MTU attribute as above, now behind the name, where the walk has already
  // stopped.
  broken_after.FixedHeader(header)
      .AttrBytes(IFLA_IFNAME, std::string("eth0\0", 5))
      .AttrU64(IFLA_MTU, 1500)
      .GrowLastAttr(8);
  auto named_first = DecodeLink(broken_after.message());
  ASSERT_TRUE(named_first) << named_first.error().message;
  EXPECT_EQ(named_first.value()->name, "eth0");

  MessageBuilder truncated(RTM_NEWLINK);
  // Two words are 8 bytes, half of the 16 that an ifinfomsg takes.
  const uint32_t two_words[2] = {0, 42};
  truncated.FixedHeader(two_words);
  auto failed = DecodeLink(truncated.message());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "malformed netlink reply: truncated ifinfomsg");
}

}  // namespace
}  // namespace shaperstat::tc
