/*
 * Exercises a token bucket limiter directly, then through the HTTP step built on it. Tests that
 * need exact counts use an interval of one hour, so no token comes back while they run; the refill
 * tests use a few milliseconds instead. The step test sends repeated requests through one step,
 * whose limiter keeps its count between them, and looks at whether the handler behind it was
 * reached.
 */
#include "http/ratelimit.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/middleware.hpp"
#include "log/log.hpp"

namespace shaperstat::http {
namespace {

using namespace std::chrono_literals;

// A failed construction is recorded without stopping the test and gives a null pointer, so callers
// assert the result before they dereference it.
std::shared_ptr<RateLimiter> MakeLimiter(std::chrono::nanoseconds interval, std::int64_t size) {
  auto limiter = RateLimiter::NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter) << (limiter ? "" : limiter.error().message);
  return limiter ? limiter.value() : nullptr;
}

// Counts up to the first refusal. A token that comes back during the loop is counted too, which is
// why exact totals need a long interval.
int TakeAll(RateLimiter& limiter) {
  int taken = 0;
  while (limiter.TryTake()) ++taken;
  return taken;
}

TEST(RateLimiterTest, RejectsSizesAndIntervalsNotAboveZero) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    const char* error;
  };
  // The case with both values zero expects the size message, which fixes the order of the checks:
  // size first, then interval.
  const Case cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -5, "limit must be greater than zero"},
      {0s, 0, "limit must be greater than zero"},
      {0s, 3, "invalid limit"},
      {-1ns, 3, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto limiter = RateLimiter::NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter) << c.size;
    EXPECT_EQ(limiter.error().message, c.error);
  }
}

TEST(RateLimiterTest, StartsFullAndRefusesWhenEmpty) {
  auto limiter = MakeLimiter(1h, 3);
  ASSERT_TRUE(limiter);
  EXPECT_TRUE(limiter->TryTake());
  EXPECT_TRUE(limiter->TryTake());
  EXPECT_TRUE(limiter->TryTake());
  EXPECT_FALSE(limiter->TryTake());
  EXPECT_FALSE(limiter->TryTake());
}

TEST(RateLimiterTest, RefillNeverExceedsTheSize) {
  auto limiter = MakeLimiter(5ms, 3);
  ASSERT_TRUE(limiter);
  // Many intervals pass while the bucket is full: the surplus tokens are dropped.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(TakeAll(*limiter), 3);
}

TEST(RateLimiterTest, EmptyBucketRefillsOverTime) {
  auto limiter = MakeLimiter(20ms, 2);
  ASSERT_TRUE(limiter);
  ASSERT_EQ(TakeAll(*limiter), 2);
  int taken = 0;
  // Polls instead of sleeping once, so a slow machine delays the result rather than failing the
  // test.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       taken == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    taken = TakeAll(*limiter);
  }
  EXPECT_GE(taken, 1) << "no token came back within ten seconds";
  EXPECT_LE(taken, 2);
}

TEST(RateLimiterTest, ConcurrentTakersNeverShareAToken) {
  constexpr int kSize = 1000;
  auto limiter = MakeLimiter(1h, kSize);
  ASSERT_TRUE(limiter);
  std::atomic<int> taken{0};
  {
    // The inner block ends by joining the four threads, so the total is final when it is read
    // below.
    std::vector<std::jthread> takers;
    for (int i = 0; i < 4; ++i) {
      takers.emplace_back([&] { taken += TakeAll(*limiter); });
    }
  }
  EXPECT_EQ(taken.load(), kSize);
}

struct StepOutcome {
  bool passed;
  unsigned status;
  std::string content_type;
  std::string body;
};

// Runs the step in front of a handler that answers "exposition".
StepOutcome RunStep(const HandlerFunc& step) {
  IncomingRequest request{boost::beast::http::verb::get, "/metrics", 11};
  OutgoingResponse response{boost::beast::http::status::ok, 11};
  bool passed = false;
  const StreamingHandler limited =
      WithSteps({step}, [&passed](const IncomingRequest&, OutgoingResponse& answer, BodyStream*) {
        passed = true;
        answer.body() = "exposition";
      });
  limited(request, response, nullptr);
  return {.passed = passed,
          .status = response.result_int(),
          .content_type = std::string(response[boost::beast::http::field::content_type]),
          .body = response.body()};
}

TEST(RatelimitStepTest, PassesWhileTokensLastThenAnswers429) {
  auto limiter = MakeLimiter(1h, 3);
  ASSERT_TRUE(limiter);
  // The default log must be in place first: a null rotator changes only the level, and the lines
  // have to reach standard error for the capture.
  log::InitDefaultLog();
  log::Init(nullptr, "debug");
  ::testing::internal::CaptureStderr();
  HandlerFunc step = Ratelimit(limiter, "1h", 3);
  // The second line ends in two line ends, one from the message and one from the formatter.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[info] ratelimit middleware init\n"
            "[debug] ratelimit middleware init rateLimitInterval: 1h, rateLimitSize: 3\n\n");
  log::InitDefaultLog();
  for (int scrape = 0; scrape < 3; ++scrape) {
    StepOutcome outcome = RunStep(step);
    EXPECT_TRUE(outcome.passed) << scrape;
    EXPECT_EQ(outcome.status, 200u) << scrape;
    EXPECT_EQ(outcome.body, "exposition") << scrape;
  }
  // The three tokens went to the loop above, so the fourth and fifth requests are refused before
  // the handler runs.
  for (int scrape = 0; scrape < 2; ++scrape) {
    StepOutcome refused = RunStep(step);
    EXPECT_FALSE(refused.passed);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.content_type, "text/html");
    EXPECT_EQ(refused.body, "rate limited");
  }
}

}  // namespace
}  // namespace shaperstat::http
