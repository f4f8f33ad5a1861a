#pragma once
// The system's own text for an errno value.

#include <string>
#include <system_error>

namespace shaperstat {

// "Operation not permitted" for EPERM, as strerror words it.
inline std::string ErrnoText(int error) { return std::system_category().message(error); }

}  // namespace shaperstat
