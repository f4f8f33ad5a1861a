#pragma once
// Failures travel as values: every operation that can fail returns a Result.

#include <boost/outcome.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace shaperstat {

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// An error is a message; a wrapping error puts its own text in front of the
// wrapped one ("failed to open netns: " + cause).
struct Error {
  std::string message;

  static Error Wrap(std::string_view prefix, const Error& cause) {
    return Error{std::string(prefix) + cause.message};
  }
};

template <class T>
using Result = outcome::result<T, Error, outcome::policy::terminate>;

using Status = Result<void>;

inline Status Ok() { return outcome::success(); }

}  // namespace shaperstat
