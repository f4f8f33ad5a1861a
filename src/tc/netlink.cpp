#include "tc/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/errno_text.hpp"
#include "tc/decode.hpp"

namespace shaperstat::tc {
namespace {

template <class Header>
DumpRequest MakeRequest(uint16_t type, uint16_t reply_type, const Header& header) {
  static_assert(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(Header)) <= DumpRequest::kCapacity);
  DumpRequest request;
  nlmsghdr* nlh = mnl_nlmsg_put_header(request.bytes.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  void* extra = mnl_nlmsg_put_extra_header(nlh, sizeof(Header));
  std::memcpy(extra, &header, sizeof(Header));
  request.size = nlh->nlmsg_len;
  request.reply_type = reply_type;
  return request;
}

ssize_t RecvRetrying(int fd, void* buffer, std::size_t size, int flags) {
  ssize_t got = 0;
  do {
    got = ::recv(fd, buffer, size, flags);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Receives the next datagram whole: peeks at its real length first.
Result<std::size_t> ReceiveDatagram(int fd, ReceiveBuffer& buffer) {
  const ssize_t length = RecvRetrying(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (length < 0) {
    return Error{"netlink receive: " + ErrnoText(errno)};
  }
  buffer.Reserve(static_cast<std::size_t>(length));
  const ssize_t got = RecvRetrying(fd, buffer.data(), buffer.capacity(), 0);
  if (got < 0) {
    return Error{"netlink receive: " + ErrnoText(errno)};
  }
  if (got == 0) {
    return Error{"netlink receive: connection closed before the dump ended"};
  }
  return static_cast<std::size_t>(got);
}

Status SendRequest(int fd, const DumpRequest& request, uint32_t seq) {
  DumpRequest framed = request;
  nlmsghdr header;
  std::memcpy(&header, framed.bytes.data(), sizeof(header));
  header.nlmsg_seq = seq;
  std::memcpy(framed.bytes.data(), &header, sizeof(header));
  ssize_t sent = 0;
  do {
    sent = ::send(fd, framed.bytes.data(), framed.size, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return Error{"netlink send: " + ErrnoText(errno)};
  }
  if (static_cast<std::size_t>(sent) != framed.size) {
    return Error{"netlink send: request cut short"};
  }
  return Ok();
}

// The messages of one datagram, front to back. Every length is read as the
// unsigned number it is and checked against what is left of the datagram
// before a step is taken, so no length can point the walk outside the
// datagram or hold it in place: a message must hold its own header and fit
// in what is left. (libmnl's mnl_nlmsg_ok compares the length as a signed
// int: a length with the top bit set passes and the step wraps.)
class MessageWalk {
 public:
  MessageWalk(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next message, null at the end of the datagram, or an error for bytes
  // that are no whole message.
  Result<const nlmsghdr*> Next() {
    const std::size_t left = size_ - offset_;
    if (left == 0) {
      return nullptr;
    }
    uint32_t length = 0;
    if (left >= sizeof(nlmsghdr)) {
      std::memcpy(&length, data_ + offset_, sizeof(length));
    }
    if (length < sizeof(nlmsghdr) || length > left) {
      return MalformedReply(fmt::format("{} of {} bytes are no whole message", left, size_));
    }
    const auto* message = reinterpret_cast<const nlmsghdr*>(data_ + offset_);
    const std::size_t aligned =
        (std::size_t{length} + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
    offset_ += std::min(aligned, left);  // the last message's padding may be left out
    return message;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Every byte of a datagram must belong to a whole message. A datagram that
// passes is safe for libmnl's own walk (mnl_cb_run2): every length it reads
// is then at least a header and at most the datagram's size, which fits an int.
Status CheckFraming(const uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return MalformedReply(fmt::format("datagram of {} bytes", size));
  }
  MessageWalk walk(data, size);
  for (;;) {
    auto message = walk.Next();
    if (!message) {
      return message.error();
    }
    if (message.value() == nullptr) {
      return Ok();
    }
  }
}

enum class DumpEnd { kDone, kInterrupted };

struct ReplyContext {
  DumpSink& sink;
  uint16_t reply_type;
  std::optional<Error> sink_error;
  std::optional<int> kernel_error;
};

int OnData(const nlmsghdr* message, void* data) {
  auto& context = *static_cast<ReplyContext*>(data);
  if (message->nlmsg_type != context.reply_type) {
    return MNL_CB_OK;
  }
  auto status = context.sink.Take(*message);
  if (!status) {
    context.sink_error = status.error();
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

int OnError(const nlmsghdr* message, void* data) {
  auto& context = *static_cast<ReplyContext*>(data);
  if (mnl_nlmsg_get_payload_len(message) < sizeof(nlmsgerr)) {
    context.sink_error = MalformedReply("truncated NLMSG_ERROR");
    return MNL_CB_ERROR;
  }
  nlmsgerr error;
  std::memcpy(&error, mnl_nlmsg_get_payload(message), sizeof(error));
  if (error.error == 0) {
    return MNL_CB_STOP;  // an acknowledgement ends the exchange
  }
  if (error.error == std::numeric_limits<int>::min()) {  // no errno, and no int can negate it
    context.sink_error = MalformedReply("NLMSG_ERROR without an errno");
    return MNL_CB_ERROR;
  }
  context.kernel_error = error.error < 0 ? -error.error : error.error;
  return MNL_CB_ERROR;
}

int OnDone(const nlmsghdr*, void*) { return MNL_CB_STOP; }

int OnOverrun(const nlmsghdr*, void* data) {
  static_cast<ReplyContext*>(data)->sink_error = Error{"netlink reply: overrun"};
  return MNL_CB_ERROR;
}

constexpr std::array<mnl_cb_t, NLMSG_MIN_TYPE> kControlCallbacks = [] {
  std::array<mnl_cb_t, NLMSG_MIN_TYPE> callbacks{};
  callbacks[NLMSG_ERROR] = OnError;
  callbacks[NLMSG_DONE] = OnDone;
  callbacks[NLMSG_OVERRUN] = OnOverrun;
  return callbacks;
}();

// Whether a framed datagram holds the last message of the dump `seq`.
bool EndsDump(const uint8_t* data, std::size_t size, uint32_t seq) {
  MessageWalk walk(data, size);
  for (auto message = walk.Next(); message && message.value() != nullptr; message = walk.Next()) {
    const nlmsghdr& header = *message.value();
    const bool last = header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR;
    if (last && header.nlmsg_seq == seq) {
      return true;
    }
  }
  return false;
}

// Reads what is left of an interrupted dump, so that the socket is free for
// the next request.
Status Drain(int fd, ReceiveBuffer& buffer, std::size_t size, uint32_t seq) {
  while (!EndsDump(buffer.data(), size, seq)) {
    auto got = ReceiveDatagram(fd, buffer);
    if (!got) {
      return got.error();
    }
    size = got.value();
    if (auto framed = CheckFraming(buffer.data(), size); !framed) {
      return framed.error();
    }
  }
  return Ok();
}

Error RunError(const ReplyContext& context, int error) {
  if (context.sink_error) {
    return *context.sink_error;
  }
  if (context.kernel_error) {
    return Error{"netlink error: " + ErrnoText(*context.kernel_error)};
  }
  switch (error) {
    case ESRCH:
      return Error{"netlink reply: from an unexpected port"};
    case EPROTO:
      return Error{"netlink reply: out of sequence"};
    default:
      return Error{"netlink reply: " + ErrnoText(error)};
  }
}

Result<DumpEnd> ReadReplies(const DumpChannel& channel, uint32_t seq, uint16_t reply_type,
                            ReceiveBuffer& buffer, DumpSink& sink) {
  ReplyContext context{sink, reply_type, std::nullopt, std::nullopt};
  auto control = kControlCallbacks;  // libmnl takes the table as non-const
  for (;;) {
    auto got = ReceiveDatagram(channel.fd, buffer);
    if (!got) {
      return got.error();
    }
    if (auto framed = CheckFraming(buffer.data(), got.value()); !framed) {
      return framed.error();
    }
    const int ret = mnl_cb_run2(buffer.data(), got.value(), seq, channel.portid, OnData, &context,
                                control.data(), control.size());
    if (ret == MNL_CB_STOP) {
      return DumpEnd::kDone;
    }
    if (ret == MNL_CB_ERROR) {
      const int error = errno;
      if (!context.sink_error && !context.kernel_error && error == EINTR) {
        if (auto drained = Drain(channel.fd, buffer, got.value(), seq); !drained) {
          return drained.error();
        }
        return DumpEnd::kInterrupted;
      }
      return RunError(context, error);
    }
  }
}

}  // namespace

void ReceiveBuffer::Reserve(std::size_t size) {
  if (size <= capacity_) return;
  capacity_ = std::max(size, kReceiveBufferSize);
  data_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
}

// Only names and indexes are read from the listing: the kernel is spared
// summing each link's counters (and its IPv6 counters, over every CPU).
DumpRequest MakeLinkDumpRequest() {
  DumpRequest request = MakeRequest(RTM_GETLINK, RTM_NEWLINK, ifinfomsg{});
  auto* nlh = reinterpret_cast<nlmsghdr*>(request.bytes.data());
  mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  request.size = nlh->nlmsg_len;
  return request;
}

DumpRequest MakeQdiscDumpRequest() { return MakeRequest(RTM_GETQDISC, RTM_NEWQDISC, tcmsg{}); }

DumpRequest MakeClassDumpRequest(uint32_t ifindex) {
  tcmsg header{};
  header.tcm_ifindex = static_cast<int>(ifindex);
  header.tcm_handle = 0xFFFFFFFFU;
  return MakeRequest(RTM_GETTCLASS, RTM_NEWTCLASS, header);
}

DumpRequest MakeFilterDumpRequest(uint32_t ifindex, uint32_t parent) {
  tcmsg header{};
  header.tcm_ifindex = static_cast<int>(ifindex);
  header.tcm_parent = parent;
  return MakeRequest(RTM_GETTFILTER, RTM_NEWTFILTER, header);
}

Status RunDump(const DumpChannel& channel, const DumpRequest& request, DumpSink& sink) {
  ReceiveBuffer& buffer = *channel.buffer;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    const uint32_t seq = channel.first_seq + static_cast<uint32_t>(attempt);
    if (auto sent = SendRequest(channel.fd, request, seq); !sent) {
      return sent.error();
    }
    auto end = ReadReplies(channel, seq, request.reply_type, buffer, sink);
    if (!end) {
      return end.error();
    }
    if (end.value() == DumpEnd::kDone) {
      return Ok();
    }
    sink.Restart();
  }
  return Error{fmt::format("netlink dump interrupted {} times in a row", kDumpAttempts)};
}

void Connection::Closer::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

Result<Connection> Connection::Bind(UniqueFd fd) {
  mnl_socket* raw = mnl_socket_fdopen(fd.get());
  if (raw == nullptr) {
    return Error{"netlink socket: " + ErrnoText(errno)};
  }
  fd.release();  // the mnl_socket owns the descriptor now
  std::unique_ptr<mnl_socket, Closer> socket(raw);
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Error{"netlink bind: " + ErrnoText(errno)};
  }
  return Connection(std::move(socket));
}

DumpChannel Connection::NextChannel() {
  const uint32_t first_seq = next_seq_;
  next_seq_ += kDumpAttempts;
  return DumpChannel{mnl_socket_get_fd(socket_.get()), mnl_socket_get_portid(socket_.get()),
                     first_seq, buffer_.get()};
}

}  // namespace shaperstat::tc
