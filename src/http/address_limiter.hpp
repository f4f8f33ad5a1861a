#pragma once
// How many password checks each client address may have: a token bucket per
// address (an IPv6 client per /64 network, as one host usually holds a whole
// one). A check takes a token and a right password gives it back, so wrong
// passwords wear the bucket down and a client that knows its password is
// never held back. The table of addresses is bounded: past its size, buckets
// that are full again are forgotten, and addresses that still find no room
// share one bucket.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace shaperstat::http {

class AddressLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    double burst = 10;                                           // checks in a row
    std::chrono::milliseconds refill = std::chrono::seconds(1);  // one more check per
    std::size_t addresses = 4096;                                // buckets kept at most
  };

  explicit AddressLimiter(Options options);

  // Takes a token of the address's bucket; false when it is empty.
  bool TryTake(const boost::asio::ip::address& address, Clock::time_point now);
  // Gives back a token taken for a check that was right or not done.
  void GiveBack(const boost::asio::ip::address& address, Clock::time_point now);

 private:
  using Key = std::array<unsigned char, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
  };
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};  // when `tokens` was last brought up to date
  };

  static Key KeyOf(const boost::asio::ip::address& address);
  // Under the lock: the address's bucket, brought up to date.
  Bucket& BucketOf(const boost::asio::ip::address& address, Clock::time_point now);
  void Refill(Bucket& bucket, Clock::time_point now) const;
  void ForgetFullBuckets(Clock::time_point now);

  const Options options_;
  std::mutex mu_;
  std::unordered_map<Key, Bucket, KeyHash> buckets_;
  Bucket shared_;                    // for the addresses the table has no room for
  Clock::time_point last_pruned_{};  // full buckets are looked for once a refill at most
};

}  // namespace shaperstat::http
