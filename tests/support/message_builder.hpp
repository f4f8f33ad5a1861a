/*
 * Assembles one netlink message in a fixed, zeroed buffer through chained calls. The header's
 * nlmsg_len is the write position: each call appends at the tail it marks, so the fixed header
 * must precede the attributes and SetLength must come last. Bytes copies the result out, and
 * Datagram joins such copies.
 */
#pragma once
// Builds netlink messages the way the kernel frames them, for feeding the
// decoder and the dump engine with hand-made replies.

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace shaperstat::tc::testing {

class MessageBuilder {
 public:
  explicit MessageBuilder(uint16_t type, uint32_t seq = 1, uint32_t portid = 0,
                          uint16_t flags = NLM_F_MULTI)
      : storage_(kWords, 0) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(storage_.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_flags = flags;
  }

  template <class Header>
  MessageBuilder& FixedHeader(const Header& header) {
    std::memcpy(mnl_nlmsg_put_extra_header(nlh(), sizeof(Header)), &header, sizeof(Header));
    return *this;
  }
  MessageBuilder& Attr(uint16_t type, const void* data, std::size_t size) {
    // Taken before the put, while the message's tail is still where the new attribute will start.
    last_ = static_cast<nlattr*>(mnl_nlmsg_get_payload_tail(nlh()));
    mnl_attr_put(nlh(), type, size, data);
    return *this;
  }
  template <class Struct>
  MessageBuilder& AttrStruct(uint16_t type, const Struct& value) {
    return Attr(type, &value, sizeof(value));
  }
  MessageBuilder& AttrBytes(uint16_t type, const std::string& bytes) {
    return Attr(type, bytes.data(), bytes.size());
  }
  MessageBuilder& AttrU32(uint16_t type, uint32_t value) {
    return Attr(type, &value, sizeof(value));
  }
  MessageBuilder& AttrU64(uint16_t type, uint64_t value) {
    return Attr(type, &value, sizeof(value));
  }
  MessageBuilder& BeginNest(uint16_t type) {
    nests_.push_back(mnl_attr_nest_start(nlh(), type));
    return *this;
  }
  MessageBuilder& EndNest() {
    // Writes the innermost nest's length, so its attributes must already be in; a nest must be
    // open.
    mnl_attr_nest_end(nlh(), nests_.back());
    nests_.pop_back();
    return *this;
  }
  // Raw edits for malformed messages: the length of the attribute put last,
  // the length of the message.
  MessageBuilder& GrowLastAttr(uint16_t by) {
    // The message's length stays as it was: a uint32_t attribute has length 8, and growing it by 4
    // claims 12 bytes where 8 were added. Needs an earlier Attr, as last_ starts null.
    last_->nla_len = static_cast<uint16_t>(last_->nla_len + by);
    return *this;
  }
  MessageBuilder& SetLastAttrLength(uint16_t length) {
    last_->nla_len = length;
    return *this;
  }
  MessageBuilder& SetLength(uint32_t length) {
    nlh()->nlmsg_len = length;
    return *this;
  }

  nlmsghdr* nlh() { return reinterpret_cast<nlmsghdr*>(storage_.data()); }
  const nlmsghdr& message() { return *nlh(); }
  std::vector<uint8_t> Bytes() {
    const auto* begin = reinterpret_cast<const uint8_t*>(storage_.data());
    // Rounded up to 4 so a message joined after it starts aligned: a length set to 17 yields 20
    // bytes.
    return {begin, begin + MNL_ALIGN(nlh()->nlmsg_len)};
  }

 private:
  static constexpr std::size_t kWords = 64 * 1024 / sizeof(uint32_t);
  // Words keep the header aligned. Never resized, since last_ and nests_ point into it.
  std::vector<uint32_t> storage_;
  std::vector<nlattr*> nests_;
  nlattr* last_ = nullptr;
};

// Messages joined into one datagram.
inline std::vector<uint8_t> Datagram(std::initializer_list<std::vector<uint8_t>> messages) {
  std::vector<uint8_t> bytes;
  for (const auto& message : messages) {
    bytes.insert(bytes.end(), message.begin(), message.end());
  }
  return bytes;
}

}  // namespace shaperstat::tc::testing
