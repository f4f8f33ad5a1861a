#pragma once
// The optional rate limit of the metrics path: a token bucket shared by all
// clients. A request takes one token or is refused at once with 429.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "http/request.hpp"

namespace shaperstat::http {

class RateLimiter {
 public:
  // Fails with "limit must be greater than zero" when size <= 0, then with
  // "invalid limit" when interval <= 0. The bucket starts full and gains one
  // token per interval, never more than `size`.
  static Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                             std::int64_t size);

  RateLimiter(std::chrono::nanoseconds interval, std::int64_t size);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token if there is one; never waits.
  bool TryTake();

 private:
  // Adds one token if there is room; a token for a full bucket is dropped.
  void putToken();
  void startRefreshTokens(std::stop_token stop);

  // The tokens now available, between 0 and capacity.
  std::atomic<std::int64_t> tokens;
  const std::int64_t capacity;
  const std::chrono::nanoseconds limit;
  std::mutex tickerMutex;
  std::condition_variable_any ticker;
  // Last member: stopped and joined before the members it uses go away.
  std::jthread refill;
};

// The pipeline step of the metrics path, bound to `limiter`. `interval_text`
// and `size` are the configured values, for the log only.
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter, std::string_view interval_text,
                      std::int64_t size);

}  // namespace shaperstat::http
