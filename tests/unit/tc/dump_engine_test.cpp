// The dump engine over a socket pair whose far end plays the kernel: it queues
// scripted reply datagrams and records the requests.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/message_builder.hpp"
#include "tc/decode.hpp"
#include "tc/netlink.hpp"

namespace shaperstat::tc {
namespace {

using testing::Datagram;
using testing::MessageBuilder;
using Bytes = std::vector<uint8_t>;

// The port and first sequence number given to the engine through channel(). The builders below
// default to both, so a reply matches its request unless a case overrides one of them.
constexpr uint32_t kPort = 4242;
constexpr uint32_t kSeq = 100;

// Plays the kernel at the far end of a socket pair.
class ScriptedPeer {
 public:
  // SOCK_SEQPACKET keeps the bounds of each send, so one scripted entry arrives as one datagram,
  // as on a netlink socket, and a shutdown is seen as end of stream. If the pair can't be made,
  // both descriptors stay unset and ready() reports it.
  ScriptedPeer() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      ours_.reset(fds[0]);
      theirs_.reset(fds[1]);
      const timeval limit{5, 0};  // a fault in the engine fails the test, never hangs it
      ::setsockopt(ours_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
  }
  bool ready() const { return ours_.valid() && theirs_.valid(); }
  // The channel borrows the descriptor and the buffer's address, so the peer must outlive any dump
  // that runs over it.
  DumpChannel channel() { return DumpChannel{ours_.get(), kPort, kSeq, &buffer_}; }

  // Queues the replies, then ends the stream so that the engine sees the end
  // of the script instead of waiting.
  void Script(const std::vector<Bytes>& datagrams) {
    // Nothing reads while these sends run, as the engine starts later on the same thread. A script
    // must therefore fit the socket's queue, or the blocking send would never return.
    for (const auto& datagram : datagrams) {
      ASSERT_EQ(::send(theirs_.get(), datagram.data(), datagram.size(), 0),
                static_cast<ssize_t>(datagram.size()))
          << std::strerror(errno);
    }
    ::shutdown(theirs_.get(), SHUT_WR);
  }

  // Meant to be called after the dump has returned: the requests are then all queued, and
  // MSG_DONTWAIT turns the empty queue into the end of the loop instead of a wait. Script() shut
  // down just the sending direction, so this end can still read.
  std::vector<Bytes> Requests() const {
    std::vector<Bytes> requests;
    Bytes buffer(4096);
    for (;;) {
      const ssize_t got = ::recv(theirs_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) {
        return requests;
      }
      requests.emplace_back(buffer.begin(), buffer.begin() + got);
    }
  }

 private:
  UniqueFd ours_;
  UniqueFd theirs_;
  ReceiveBuffer buffer_;
};

// Builds one qdisc message on link 2. Each parameter after the handle breaks or marks one property
// at a time: the sequence, the port or the flags.
Bytes Object(uint32_t handle, uint32_t seq = kSeq, uint32_t port = kPort,
             uint16_t flags = NLM_F_MULTI) {
  tcmsg header{};
  header.tcm_ifindex = 2;
  header.tcm_handle = handle;
  MessageBuilder m(RTM_NEWQDISC, seq, port, flags);
  // The explicit count of 6 keeps the NUL in the attribute; without it the string would stop at
  // five characters.
  m.FixedHeader(header).AttrBytes(TCA_KIND, std::string("pfifo\0", 6));
  return m.Bytes();
}

// The payload is the dump's final status as a 32-bit integer, where 0 means that it succeeded.
Bytes Done(uint32_t seq = kSeq, uint16_t flags = NLM_F_MULTI) {
  MessageBuilder m(NLMSG_DONE, seq, kPort, flags);
  const int32_t status = 0;
  m.FixedHeader(status);
  return m.Bytes();
}

Bytes KernelError(int32_t error, uint32_t seq = kSeq) {
  nlmsgerr payload{};
  // Netlink carries the errno negated, so callers pass values such as -EBUSY. The request header
  // that follows in nlmsgerr stays zero.
  payload.error = error;
  MessageBuilder m(NLMSG_ERROR, seq, kPort, 0);
  m.FixedHeader(payload);
  return m.Bytes();
}

// The kernel sets NLM_F_DUMP_INTR when the data changed during a dump, which makes the parts
// already sent inconsistent with each other.
constexpr uint16_t kIntr = NLM_F_MULTI | NLM_F_DUMP_INTR;

// On failure the sink goes out of scope with whatever it had decoded, so the caller gets either
// the whole dump or an error, never a partial list.
Result<TcObjects> RunQdiscDump(const DumpChannel& channel) {
  RecordSink<TcObject, decltype(&DecodeTcRecord)> sink(DecodeTcRecord);
  if (auto status = RunDump(channel, MakeQdiscDumpRequest(), sink); !status) return status.error();
  return sink.TakeRecords();
}

// An empty `error` selects the success checks on `handles`; otherwise the error text is checked
// and `handles` is not looked at. `request_seqs` is compared in both cases, with one entry for
// each attempt expected.
struct EngineCase {
  const char* name;
  std::vector<Bytes> replies;
  std::vector<uint32_t> handles;  // decoded objects, when `error` is empty
  std::string error;              // the start of the expected error text
  std::vector<uint32_t> request_seqs;
};

std::vector<EngineCase> Cases() {
  Bytes truncated_header = Object(1);
  // Ten stray bytes after a complete object are too few for a 16-byte nlmsghdr, hence the "10 of "
  // in the expected text.
  truncated_header.resize(truncated_header.size() + 10, 0);
  MessageBuilder too_long(RTM_NEWQDISC, kSeq, kPort);
  too_long.FixedHeader(tcmsg{});
  // The header now claims 16 bytes more than the builder wrote, so the message runs past the end
  // of its datagram.
  too_long.SetLength(too_long.message().nlmsg_len + 16);
  MessageBuilder short_tcmsg(RTM_NEWQDISC, kSeq, kPort);
  // Eight bytes where a tcmsg takes 20: the message is framed correctly, so the failure has to
  // come from the decoder and still end the dump.
  const uint32_t two_words[2] = {0, 2};
  short_tcmsg.FixedHeader(two_words);
  ifinfomsg link{};
  // Port and sequence are right here, so the message type alone decides that it is passed over.
  MessageBuilder other_type(RTM_NEWLINK, kSeq, kPort);
  other_type.FixedHeader(link);

  // A repeated dump takes the next sequence number. In the interrupted case objects 1 and 2 belong
  // to sequence 100 and are dropped, and object 7 of sequence 101 is the whole result. Three
  // interrupted attempts use 100, 101 and 102 and then give up. The smallest int32_t is a case of
  // its own because negating it to get an errno would overflow.
  return {
      {"dump over several datagrams",
       {Datagram({Object(1), Object(2)}), Object(3), Datagram({Object(4), Done()})},
       {1, 2, 3, 4},
       "",
       {kSeq}},
      {"empty dump", {Done()}, {}, "", {kSeq}},
      {"other message types ignored",
       {Datagram({other_type.Bytes(), Object(5), Done()})},
       {5},
       "",
       {kSeq}},
      {"kernel error",
       {KernelError(-EOPNOTSUPP)},
       {},
       "netlink error: Operation not supported",
       {kSeq}},
      {"error code that is no errno",
       {KernelError(std::numeric_limits<int32_t>::min())},
       {},
       "malformed netlink reply: NLMSG_ERROR without an errno",
       {kSeq}},
      {"kernel error after some objects",
       {Object(1), KernelError(-EBUSY)},
       {},
       "netlink error: Device or resource busy",
       {kSeq}},
      {"reply of another sequence",
       {Object(1, kSeq + 7)},
       {},
       "netlink reply: out of sequence",
       {kSeq}},
      {"reply from another port",
       {Object(1, kSeq, 99)},
       {},
       "netlink reply: from an unexpected port",
       {kSeq}},
      {"truncated nlmsghdr", {truncated_header}, {}, "malformed netlink reply: 10 of ", {kSeq}},
      {"message longer than its datagram",
       {too_long.Bytes()},
       {},
       "malformed netlink reply: ",
       {kSeq}},
      {"undecodable object fails the dump",
       {Datagram({Object(1), short_tcmsg.Bytes(), Done()})},
       {},
       "malformed netlink reply: truncated tcmsg",
       {kSeq}},
      {"interrupted dump asked for again, the first part dropped",
       {Object(1), Datagram({Object(2, kSeq, kPort, kIntr), Done(kSeq, kIntr)}),
        Datagram({Object(7, kSeq + 1), Done(kSeq + 1)})},
       {7},
       "",
       {kSeq, kSeq + 1}},
      {"interrupted on every attempt",
       {Datagram({Object(1, kSeq, kPort, kIntr), Done(kSeq, kIntr)}),
        Datagram({Object(1, kSeq + 1, kPort, kIntr), Done(kSeq + 1, kIntr)}),
        Datagram({Object(1, kSeq + 2, kPort, kIntr), Done(kSeq + 2, kIntr)})},
       {},
       "netlink dump interrupted 3 times in a row",
       {kSeq, kSeq + 1, kSeq + 2}},
      {"stream ends before NLMSG_DONE",
       {Object(1)},
       {},
       "netlink receive: connection closed before the dump ended",
       {kSeq}},
  };
}

TEST(DumpEngineTest, RunsScriptedDumps) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.ready());
    // The whole exchange is queued before the engine sends its first request, including the
    // replies to repeated requests, so the script has to foresee the sequence numbers of the
    // retries.
    peer.Script(c.replies);
    auto objects = RunQdiscDump(peer.channel());
    if (c.error.empty()) {
      ASSERT_TRUE(objects) << objects.error().message;
      std::vector<uint32_t> handles;
      for (const auto& object : objects.value()) {
        handles.push_back(object.handle);
      }
      EXPECT_EQ(handles, c.handles);
    } else {
      ASSERT_FALSE(objects);
      // rfind with position 0 can match at the start alone, which makes this a prefix test; the
      // rest of the text may vary.
      EXPECT_EQ(objects.error().message.rfind(c.error, 0), 0U) << objects.error().message;
      // The classification has to agree with the text: true for the errors that start with
      // "malformed", false for kernel errors, mismatched replies, interruptions and a closed
      // stream.
      EXPECT_EQ(IsMalformedReply(objects.error()), c.error.starts_with("malformed"));
    }
    std::vector<uint32_t> seqs;
    for (const auto& request : peer.Requests()) {
      ASSERT_GE(request.size(), sizeof(nlmsghdr));
      nlmsghdr header;
      std::memcpy(&header, request.data(), sizeof(header));
      EXPECT_EQ(header.nlmsg_type, RTM_GETQDISC);
      EXPECT_EQ(header.nlmsg_flags, 0x301);
      seqs.push_back(header.nlmsg_seq);
    }
    // Compares number and order, so a missing retry and a superfluous one both fail.
    EXPECT_EQ(seqs, c.request_seqs);
  }
}

// A message header that claims `length`, followed by 32 bytes of zeros.
Bytes ClaimingLength(uint32_t length) {
  // Type, sequence and port are those of a good reply, which leaves the length as the one reason
  // to reject it. The buffer holds 48 bytes whatever the header claims.
  const nlmsghdr header{length, RTM_NEWQDISC, NLM_F_MULTI, kSeq, kPort};
  Bytes bytes(sizeof(header) + 32, 0);
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

// No message length may lead the framing check, the dump loop or the drain of
// an interrupted dump outside the datagram or hold it in place: a length with
// the top bit set reads as negative to a signed check, and 0xFFFFFFFF aligns
// to a step of zero.
TEST(DumpEngineTest, RejectsEveryHostileMessageLength) {
  // The first three are shorter than a header, the others longer than the datagram. 0x7FFFFFFF is
  // the largest positive signed value, while 0xFFFFFFFC is already a multiple of 4, so aligning
  // leaves it alone and it reads as -4 when signed.
  const uint32_t lengths[] = {0,           1,           sizeof(nlmsghdr) - 1,
                              0x7FFFFFFFU, 0x80000000U, 0xC0000000U,
                              0xFFFFFFFCU, 0xFFFFFFFFU, 4096 /* past the datagram */};
  // Each entry wraps the bad message in a script that reaches a different point of the engine;
  // with nine lengths and four positions the test runs 36 dumps.
  struct Position {
    const char* name;
    std::function<std::vector<Bytes>(const Bytes&)> replies;
  } positions[] = {
      {"alone", [](const Bytes& bad) { return std::vector<Bytes>{bad}; }},
      {"after an object",
       [](const Bytes& bad) {
         // The Done after the bad message matters: an engine that skipped over the bad one would
         // finish successfully and fail the assertion below.
         return std::vector<Bytes>{Datagram({Object(1), bad, Done()})};
       }},
      {"in a later datagram",
       [](const Bytes& bad) {
         return std::vector<Bytes>{Object(1), Datagram({bad, Done()})};
       }},
      {"while an interrupted dump is drained",
       [](const Bytes& bad) {
         // The flag on the first object marks the dump as interrupted before the bad message
         // arrives. The expected result is still the malformed error, not another attempt.
         return std::vector<Bytes>{Object(1, kSeq, kPort, kIntr), Datagram({bad, Done()})};
       }},
  };
  for (const uint32_t length : lengths) {
    for (const auto& position : positions) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", " << position.name);
      ScriptedPeer peer;
      ASSERT_TRUE(peer.ready());
      peer.Script(position.replies(ClaimingLength(length)));
      auto objects = RunQdiscDump(peer.channel());
      ASSERT_FALSE(objects);
      // The full prefix also rules out the error for a closed stream, which an engine would report
      // if it ignored the bad message and read on.
      EXPECT_EQ(objects.error().message.rfind("malformed netlink reply: ", 0), 0U)
          << objects.error().message;
      EXPECT_TRUE(IsMalformedReply(objects.error()));
    }
  }
}

TEST(DumpEngineTest, ReceivesADatagramLargerThanTheBuffer) {
  // The two attributes cut from this string already exceed the receive buffer together, before any
  // header is counted.
  const std::string options(kReceiveBufferSize + 8000, '\x5a');
  tcmsg header{};
  MessageBuilder big(RTM_NEWQDISC, kSeq, kPort, NLM_F_MULTI);
  big.FixedHeader(header).AttrBytes(TCA_KIND, "htb");
  // One attribute holds at most 64 KiB; the object spans the buffer with two.
  big.AttrBytes(TCA_OPTIONS, options.substr(0, options.size() / 2));
  big.AttrBytes(TCA_XSTATS, options.substr(options.size() / 2));
  ScriptedPeer peer;
  ASSERT_TRUE(peer.ready());
  // The small objects before and after the big one share its datagram, so a cut at the buffer's
  // size would lose the tail of the second and all of the third.
  peer.Script({Datagram({Object(1), big.Bytes(), Object(3)}), Done()});
  auto objects = RunQdiscDump(peer.channel());
  ASSERT_TRUE(objects) << objects.error().message;
  ASSERT_EQ(objects.value().size(), 3U);
  EXPECT_EQ(objects.value()[1].kind, "htb");
  EXPECT_EQ(objects.value()[1].options.size() + objects.value()[1].xstats->size(), options.size());
  EXPECT_EQ(objects.value()[2].handle, 3U);
}

TEST(DumpRequestTest, FramesTheThreeRequests) {
  struct {
    const char* name;
    DumpRequest request;
    uint16_t type;
    // For classes this is a tcmsg with tcm_ifindex 7 and tcm_handle all ones.
    std::vector<uint32_t> header_words;  // the fixed header as 32-bit words
    // An attribute starts with a 16-bit length and a 16-bit type. Read as one word on a
    // little-endian machine, length 8 and type 29 give 8 | 29 << 16 = 0x001D0008; the value
    // follows as the second word.
    std::vector<uint32_t> attr_words;    // the attributes after it, as 32-bit words
  } cases[] = {
      // IFLA_EXT_MASK (29) holding RTEXT_FILTER_SKIP_STATS (8): the listing
      // comes without each link's counters.
      {"links", MakeLinkDumpRequest(), RTM_GETLINK, {0, 0, 0, 0}, {8 | (29U << 16), 8}},
      {"qdiscs", MakeQdiscDumpRequest(), RTM_GETQDISC, {0, 0, 0, 0, 0}, {}},
      {"classes", MakeClassDumpRequest(7), RTM_GETTCLASS, {0, 7, 0xFFFFFFFFU, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t header_size = c.header_words.size() * sizeof(uint32_t);
    const std::size_t attrs_size = c.attr_words.size() * sizeof(uint32_t);
    // The links request comes to 16 + 16 + 8 = 40 bytes and the other two to 16 + 20 = 36. This is
    // fatal on mismatch because the copies below rely on the size.
    ASSERT_EQ(c.request.size, NLMSG_LENGTH(header_size + attrs_size));
    nlmsghdr nlh;
    std::memcpy(&nlh, c.request.bytes.data(), sizeof(nlh));
    EXPECT_EQ(nlh.nlmsg_len, c.request.size);
    EXPECT_EQ(nlh.nlmsg_type, c.type);
    EXPECT_EQ(nlh.nlmsg_flags, 0x301);
    std::vector<uint32_t> words(c.header_words.size() + c.attr_words.size());
    std::memcpy(words.data(), c.request.bytes.data() + NLMSG_HDRLEN, header_size + attrs_size);
    std::vector<uint32_t> expected = c.header_words;
    expected.insert(expected.end(), c.attr_words.begin(), c.attr_words.end());
    EXPECT_EQ(words, expected);
  }
}

}  // namespace
}  // namespace shaperstat::tc
