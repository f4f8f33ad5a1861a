/*
 * Builds quoted text byte by byte in two styles. Quote prefers short escapes and falls back to hex
 * for the remaining control characters; QuoteAscii uses hex alone.
 */
#include "config/quote.hpp"

#include <array>
#include <utility>

namespace shaperstat::config {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  // The high four bits come first: byte 0x1b is written as \x1b.
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

// The control characters that have a short escape of their own.
constexpr std::array<std::pair<char, std::string_view>, 7> kShortEscapes{{
    {'\a', "\\a"},
    {'\b', "\\b"},
    {'\f', "\\f"},
    {'\n', "\\n"},
    {'\r', "\\r"},
    {'\t', "\\t"},
    {'\v', "\\v"},
}};

bool AppendShortEscape(std::string& out, char c) {
  for (const auto& [character, escape] : kShortEscapes) {
    if (character == c) {
      out += escape;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      if (!AppendShortEscape(out, c)) AppendHexByte(out, byte);
    } else {
      // Bytes from 0x80 up land here, so UTF-8 text stays readable.
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string QuoteAscii(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline becomes \x0a here, not \n, and "µ" in UTF-8 becomes \xc2\xb5.
    if (byte < 0x20 || byte >= 0x80) {
      AppendHexByte(out, byte);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace shaperstat::config
