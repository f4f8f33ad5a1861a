#pragma once
// Quoting and escaping of text that came from outside (names, file contents,
// option values), so that blanks, control characters, quotes and invalid
// bytes stay visible in error messages and log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace shaperstat {

// What a quoted text keeps of the bytes outside printable ASCII.
enum class QuoteStyle {
  kUtf8,   // valid UTF-8 sequences as they are; invalid bytes as \xHH
  kAscii,  // control characters and bytes past ASCII as \xHH (duration errors)
};

// Double-quoted, with backslash escapes for quotes, backslashes and control
// characters (\n, \t ... or \xHH).
std::string Quote(std::string_view text, QuoteStyle style = QuoteStyle::kUtf8);

// The text with its control characters escaped (\n, \t ... or \xHH) and
// everything else as it is; for values written into log lines.
std::string EscapeControlCharacters(std::string_view text);

// Length of the UTF-8 sequence that starts at text[pos], or 0 when the bytes
// there are not a valid sequence (overlong forms and surrogates included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

bool IsValidUtf8(std::string_view text);

}  // namespace shaperstat
