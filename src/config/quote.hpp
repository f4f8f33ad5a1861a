#pragma once
// Quoting of user-supplied text inside error messages, so that blanks,
// control characters and quotes in the offending text stay visible.

#include <string>
#include <string_view>

namespace shaperstat::config {

// Double-quoted text with backslash escapes for quotes, backslashes and
// control characters; other bytes are kept as they are.
std::string Quote(std::string_view text);

// Double-quoted text in which every byte outside printable ASCII is written
// as \xHH; quotes and backslashes are escaped. Used by the duration reader.
std::string QuoteAscii(std::string_view text);

}  // namespace shaperstat::config
