#pragma once
// Failures travel as values: every operation that can fail returns a Result.

#include <boost/outcome.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace shaperstat {

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// The failures a caller must tell apart from the rest, which are kFailed.
enum class ErrorKind {
  kFailed,
  kMalformed,  // input that breaks its format, such as a reply that cannot be decoded
  kMissing,    // a file or folder that does not exist
};

// An error is a message and its kind; a wrapping error puts its own text in
// front of the wrapped one ("failed to open netns: " + cause) and keeps its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;

  static Error Wrap(std::string_view prefix, const Error& cause) {
    return Error{std::string(prefix) + cause.message, cause.kind};
  }
};

template <class T>
using Result = outcome::result<T, Error, outcome::policy::terminate>;

using Status = Result<void>;

inline Status Ok() { return outcome::success(); }

}  // namespace shaperstat
