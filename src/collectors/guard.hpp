#pragma once
// The guard around a collector's work: a failure that escapes it is logged as
// "collector panic recovered: ..." and goes no further.

#include <exception>

#include "log/log.hpp"

namespace shaperstat::collectors {

// Runs `body`; false when it failed.
template <class Body>
bool RunGuarded(Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& fault) {
    SLOG_WARN("collector panic recovered: {}", fault.what());
  } catch (...) {
    SLOG_WARN("collector panic recovered: {}", "unknown failure");
  }
  return false;
}

}  // namespace shaperstat::collectors
