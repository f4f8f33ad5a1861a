#pragma once
// How the reloads of the web configuration file went: whether the last one
// was applied, when settings were last applied, and how many were refused
// because they would have removed TLS or basic auth from the running
// listener. Written by the file's watch, read by the exporter's own metrics.

#include <atomic>
#include <cstdint>

namespace shaperstat::config {

class WebConfigState {
 public:
  // Settings read from the file are in force since `unix_seconds`.
  void MarkApplied(double unix_seconds) {
    applied_at_.store(unix_seconds, std::memory_order_relaxed);
    successful_.store(true, std::memory_order_relaxed);
  }
  // The file on disk was not applied: bad, empty, changing, or refused.
  void MarkNotApplied() { successful_.store(false, std::memory_order_relaxed); }
  // A reload that would have removed TLS or basic auth was not applied.
  void CountRefused() {
    refused_.fetch_add(1, std::memory_order_relaxed);
    MarkNotApplied();
  }

  bool LastSuccessful() const { return successful_.load(std::memory_order_relaxed); }
  double LastAppliedSeconds() const { return applied_at_.load(std::memory_order_relaxed); }
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> successful_{false};
  std::atomic<double> applied_at_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace shaperstat::config
