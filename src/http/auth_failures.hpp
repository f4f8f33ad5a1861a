#pragma once
// The requests that basic auth turned away, counted by reason since the
// exporter started, and the counter family that exposes them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/model.hpp"

namespace shaperstat::http {

enum class AuthFailure : std::size_t {
  kMissing,    // no Authorization header, or one that is not basic credentials: 401
  kWrong,      // the user or the password is wrong: 401
  kLimited,    // the client's address had no check left: 429
  kBusy,       // the queue of checks was full: 503
  kAbandoned,  // the client went away before its check was done: no answer
};

inline constexpr std::array<std::string_view, 5> kAuthFailureReasons = {
    "missing", "wrong", "limited", "busy", "abandoned"};

class AuthFailureCounts final : public metrics::Collector {
 public:
  AuthFailureCounts();

  void Add(AuthFailure failure) {
    counts_[static_cast<std::size_t>(failure)].fetch_add(1, std::memory_order_relaxed);
  }
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    descs.push_back(&desc_);
  }
  // Every reason, at 0 until it happens.
  void Collect(metrics::SampleSink& sink) override;

 private:
  metrics::Desc desc_;
  std::array<std::atomic<std::uint64_t>, kAuthFailureReasons.size()> counts_{};
};

}  // namespace shaperstat::http
