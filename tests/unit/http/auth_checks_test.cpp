// The bounds on password checks: the pool's queue and the dropping of checks
// whose client has gone, and the per-address token buckets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/address_limiter.hpp"
#include "http/check_pool.hpp"

namespace shaperstat::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

constexpr auto kPatience = 10s;

// What the checks of a test did, in order, and a gate that holds the first.
class Journal {
 public:
  void Note(std::string what) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(what));
    }
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return entries_.size() >= count; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void WaitForRelease() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  bool released_ = false;
};

CheckPool::Check Noting(Journal& journal, std::string name,
                        std::shared_ptr<const std::atomic<bool>> gone = nullptr) {
  return {std::move(gone), [&journal, name] { journal.Note("ran " + name); },
          [&journal, name] { journal.Note("dropped " + name); }};
}

// A check that holds the pool's one thread until the journal is released.
CheckPool::Check Holding(Journal& journal) {
  return {nullptr,
          [&journal] {
            journal.Note("holding");
            journal.WaitForRelease();
          },
          [&journal] { journal.Note("dropped holder"); }};
}

TEST(CheckPoolTest, QueueIsBoundedAndChecksOfGoneClientsAreDropped) {
  Journal journal;
  CheckPool pool({.threads = 1, .queue = 3});
  ASSERT_TRUE(pool.Submit(Holding(journal)));
  ASSERT_TRUE(journal.WaitFor(1));  // the holder runs: the queue is empty again

  auto gone = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(pool.Submit(Noting(journal, "a")));
  EXPECT_TRUE(pool.Submit(Noting(journal, "b", gone)));
  EXPECT_TRUE(pool.Submit(Noting(journal, "c")));
  EXPECT_FALSE(pool.Submit(Noting(journal, "refused"))) << "a fourth check found room";
  gone->store(true);  // b's client leaves while b waits

  journal.Release();
  ASSERT_TRUE(journal.WaitFor(4));
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"holding", "ran a", "dropped b", "ran c"}));
  // Room again once the queue drained.
  EXPECT_TRUE(pool.Submit(Noting(journal, "d")));
  ASSERT_TRUE(journal.WaitFor(5));
  EXPECT_EQ(journal.Entries().back(), "ran d");
}

TEST(CheckPoolTest, ChecksStillQueuedWhenThePoolStopsAreDropped) {
  Journal journal;
  {
    CheckPool pool({.threads = 1, .queue = 2});
    ASSERT_TRUE(pool.Submit(Holding(journal)));
    ASSERT_TRUE(journal.WaitFor(1));
    ASSERT_TRUE(pool.Submit(Noting(journal, "a")));
    ASSERT_TRUE(pool.Submit(Noting(journal, "b")));
    journal.Release();  // the holder ends; the pool may or may not reach a and b
  }
  const auto entries = journal.Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const char* name : {"a", "b"}) {
    const int outcomes = static_cast<int>(
        std::count(entries.begin(), entries.end(), std::string("ran ") + name) +
        std::count(entries.begin(), entries.end(), std::string("dropped ") + name));
    EXPECT_EQ(outcomes, 1) << name << " ran and was dropped, or neither";
  }
}

using Clock = AddressLimiter::Clock;

TEST(AddressLimiterTest, EachAddressHasItsBurstAndEarnsChecksBackOverTime) {
  AddressLimiter limiter({.burst = 3, .refill = 1s, .addresses = 16});
  const auto start = Clock::now();
  const auto one = make_address("192.0.2.1");
  const auto other = make_address("192.0.2.2");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.TryTake(one, start)) << "check " << i;
  EXPECT_FALSE(limiter.TryTake(one, start));
  EXPECT_FALSE(limiter.TryTake(one, start + 999ms));
  EXPECT_TRUE(limiter.TryTake(other, start)) << "another address pays for the first";

  EXPECT_TRUE(limiter.TryTake(one, start + 1s));  // one earned back
  EXPECT_FALSE(limiter.TryTake(one, start + 1s));
  // A right password gives its check back; never past the burst.
  limiter.GiveBack(one, start + 1s);
  EXPECT_TRUE(limiter.TryTake(one, start + 1s));
  for (int i = 0; i < 5; ++i) limiter.GiveBack(other, start + 1s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.TryTake(other, start + 1s)) << "check " << i;
  EXPECT_FALSE(limiter.TryTake(other, start + 1s));
  // A long rest fills the bucket to its burst, no further.
  const auto later = start + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.TryTake(one, later)) << "check " << i;
  EXPECT_FALSE(limiter.TryTake(one, later));
}

TEST(AddressLimiterTest, AddressesOfOneHostShareABucket) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},  // IPv4 as an IPv6 socket sees it
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    AddressLimiter limiter({.burst = 1, .refill = 1h, .addresses = 16});
    const auto now = Clock::now();
    ASSERT_TRUE(limiter.TryTake(make_address(c.first), now));
    EXPECT_EQ(limiter.TryTake(make_address(c.second), now), !c.shared);
  }
}

TEST(AddressLimiterTest, TableIsBoundedAndForgetsOnlyFullBuckets) {
  AddressLimiter limiter({.burst = 2, .refill = 1s, .addresses = 2});
  const auto start = Clock::now();
  const auto a = make_address("192.0.2.1");
  const auto b = make_address("192.0.2.2");
  const auto c = make_address("192.0.2.3");
  const auto d = make_address("192.0.2.4");
  ASSERT_TRUE(limiter.TryTake(a, start));
  ASSERT_TRUE(limiter.TryTake(a, start));
  ASSERT_TRUE(limiter.TryTake(b, start));
  // No room for c and d: they share one bucket, and a stays empty.
  EXPECT_TRUE(limiter.TryTake(c, start));
  EXPECT_TRUE(limiter.TryTake(d, start));
  EXPECT_FALSE(limiter.TryTake(c, start));
  EXPECT_FALSE(limiter.TryTake(a, start));

  // b is full again after a second and is forgotten to make room for c;
  // a, still short, keeps its bucket.
  const auto later = start + 1s;
  EXPECT_TRUE(limiter.TryTake(c, later));
  EXPECT_TRUE(limiter.TryTake(c, later));
  EXPECT_FALSE(limiter.TryTake(c, later)) << "c did not get a bucket of its own";
  EXPECT_TRUE(limiter.TryTake(a, later));
  EXPECT_FALSE(limiter.TryTake(a, later)) << "a's bucket was forgotten while it was short";
}

}  // namespace
}  // namespace shaperstat::http
