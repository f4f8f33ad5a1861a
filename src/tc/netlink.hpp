#pragma once
// The netlink dump engine: sends one dump request and hands every reply message
// of the dump to a sink, over a bound NETLINK_ROUTE socket.

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

struct mnl_socket;

namespace shaperstat::tc {

// An interrupted dump (NLM_F_DUMP_INTR: the kernel's tables changed while it
// was being read) may hold an object twice or miss one. Such a dump is thrown
// away and asked for again, up to this many attempts in all; then it fails.
inline constexpr int kDumpAttempts = 3;

// Every datagram is received whole: the buffer starts at this size and grows
// when a datagram is larger (the engine peeks at its length first).
inline constexpr std::size_t kReceiveBufferSize = 32 * 1024;

// One dump request: nlmsghdr (flags NLM_F_REQUEST | NLM_F_DUMP) and its fixed
// header, no attributes. The engine fills in the sequence number.
struct DumpRequest {
  static constexpr std::size_t kCapacity = 64;
  alignas(nlmsghdr) std::array<uint8_t, kCapacity> bytes{};
  std::size_t size = 0;
  uint16_t reply_type = 0;  // the message type of the replies worth decoding
};

DumpRequest MakeLinkDumpRequest();                   // RTM_GETLINK, zero ifinfomsg, no counters
DumpRequest MakeQdiscDumpRequest();                  // RTM_GETQDISC, zero tcmsg
DumpRequest MakeClassDumpRequest(uint32_t ifindex);  // RTM_GETTCLASS for one link
// RTM_GETTFILTER for the filters (every chain) of one parent of one link: a
// qdisc's handle, a class's, or an ingress or clsact hook.
DumpRequest MakeFilterDumpRequest(uint32_t ifindex, uint32_t parent);

// Receives the reply messages of one dump. Restart is called before a dump is
// asked for again: whatever the sink collected so far must be dropped.
class DumpSink {
 public:
  virtual ~DumpSink() = default;
  virtual Status Take(const nlmsghdr& message) = 0;
  virtual void Restart() = 0;
};

// Room for one datagram, grown to the largest seen. Made on the first
// datagram received, at kReceiveBufferSize at least.
class ReceiveBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  void Reserve(std::size_t size);

 private:
  std::unique_ptr<uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// Where a dump runs: a datagram socket whose peer speaks netlink, the port id
// that replies must carry, the sequence number of the first request, and the
// room to receive into, which the socket's owner keeps from dump to dump.
struct DumpChannel {
  int fd = -1;
  uint32_t portid = 0;
  uint32_t first_seq = 1;
  ReceiveBuffer* buffer = nullptr;
};

// Sends the request and feeds the sink with every reply message of type
// request.reply_type until NLMSG_DONE. Fails on a kernel error (NLMSG_ERROR),
// a malformed or truncated datagram, a reply of another sequence or port, a
// failing sink, and a dump interrupted kDumpAttempts times.
Status RunDump(const DumpChannel& channel, const DumpRequest& request, DumpSink& sink);

// Decodes each reply message as it comes: `decode` returns
// Result<std::optional<T>>, and an empty optional leaves the message out. The
// first message that does not decode fails the dump.
template <class T, class Decode>
class RecordSink final : public DumpSink {
 public:
  explicit RecordSink(Decode decode) : decode_(std::move(decode)) {}

  Status Take(const nlmsghdr& message) override {
    auto record = decode_(message);
    if (!record) return record.error();
    if (record.value()) records_.push_back(std::move(*record.value()));
    return Ok();
  }
  void Restart() override { records_.clear(); }

  std::vector<T> TakeRecords() { return std::move(records_); }

 private:
  Decode decode_;
  std::vector<T> records_;
};

// A bound NETLINK_ROUTE socket with a kernel-chosen port id; closed when it
// goes out of scope. Several dumps may run on it one after another.
class Connection {
 public:
  // Takes ownership of a NETLINK_ROUTE socket and binds it.
  static Result<Connection> Bind(UniqueFd fd);

  // Where the next dump runs: each dump gets sequence numbers of its own (one
  // per attempt), so that no reply is taken for another dump's.
  DumpChannel NextChannel();

 private:
  struct Closer {
    void operator()(mnl_socket* socket) const;
  };
  explicit Connection(std::unique_ptr<mnl_socket, Closer> socket) : socket_(std::move(socket)) {}
  std::unique_ptr<mnl_socket, Closer> socket_;
  uint32_t next_seq_ = 1;
  // Kept on the heap, so that it stays in place when the connection moves.
  std::unique_ptr<ReceiveBuffer> buffer_ = std::make_unique<ReceiveBuffer>();
};

}  // namespace shaperstat::tc
