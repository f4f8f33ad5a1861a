/*
 * Takes a request URI apart from left to right: scheme, query, authority, path. Each helper
 * returns a Problem, which is empty on success, and the first one that is set ends the parse.
 * ParseRequestUri puts the quoted input in front of that problem. The host is stored decoded,
 * while path and query are kept as written.
 */
#include "config/uri_parser.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/quote.hpp"

namespace shaperstat::config {
namespace {

using Problem = std::optional<std::string>;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked the character with IsHex; other input gives a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Splits "scheme:rest". A text whose first character cannot begin a scheme,
// or that meets a character outside the scheme alphabet before any colon,
// has no scheme.
Problem SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  // Set first, so that the returns without a scheme leave the whole text as the rest.
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign may continue a scheme but not begin one.
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      // The first colon ends the scheme whatever follows it, so "localhost:9090" has the scheme
      // "localhost" and the rest "9090".
      scheme.assign(text.substr(0, i));
      // The loop has let through ASCII characters alone, so std::tolower gets no negative value.
      for (char& letter : scheme) letter = static_cast<char>(std::tolower(letter));
      rest = text.substr(i + 1);
    }
    // Reached after a scheme was stored and also at a character such as '/', where the text has
    // none.
    return std::nullopt;
  }
  return std::nullopt;
}

// Characters allowed literally in a host: unreserved, sub-delimiters, and the
// colon and brackets of ports and IP literals.
bool IsHostCharacter(char c) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  return IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// kHost limits both literal characters and escapes, kZone limits the literal characters but takes
// any well-formed escape, and kPath limits nothing beyond the form of the escapes.
enum class EscapeContext { kHost, kZone, kPath };

// Checks and decodes percent escapes. In a host only non-ASCII bytes (and
// "%25") may be escaped.
Problem Unescape(std::string_view text, EscapeContext context, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      // Two hex digits must follow the percent sign; the length test comes first so that a text
      // ending in "%4" is not read past its end.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return "invalid URL escape " + Quote(text.substr(i, 3));
      }
      const std::string_view escape = text.substr(i, 3);
      // A first digit below 8 means an ASCII byte, so "%41" is refused in a host while "%c3" is
      // accepted.
      if (context == EscapeContext::kHost && HexValue(text[i + 1]) < 8 && escape != "%25") {
        return "invalid URL escape " + Quote(escape);
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 3;
      continue;
    }
    if (context != EscapeContext::kPath && !IsHostCharacter(c)) {
      return "invalid character " + Quote(text.substr(i, 1)) + " in host name";
    }
    out += c;
    ++i;
  }
  return std::nullopt;
}

// ":digits" or nothing.
bool IsOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // A colon without digits passes as well, since std::all_of is true for an empty range.
  return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// Expects a host that begins with '['. It decodes the address, the zone and the tail separately,
// because the zone follows looser escape rules: "[fe80::1%25eth0]:80" is stored as
// "[fe80::1%eth0]:80".
Problem ParseIpLiteralHost(std::string_view host, std::string& out) {
  const size_t close = host.rfind(']');
  if (close == std::string_view::npos) return "missing ']' in host";
  const std::string_view port = host.substr(close + 1);
  if (!IsOptionalPort(port)) return "invalid port " + Quote(port) + " after host";
  const std::string_view literal = host.substr(0, close);
  const size_t zone = literal.find("%25");
  std::string address;
  std::string zone_text;
  std::string tail;
  // Without a zone the position is npos, and substr then takes the whole literal.
  if (auto problem = Unescape(literal.substr(0, zone), EscapeContext::kHost, address)) {
    return problem;
  }
  if (zone != std::string_view::npos) {
    if (auto problem = Unescape(literal.substr(zone), EscapeContext::kZone, zone_text)) {
      return problem;
    }
  }
  // The tail starts at the bracket itself, so the bracket and the port both end up in the stored
  // host.
  if (auto problem = Unescape(host.substr(close), EscapeContext::kHost, tail)) return problem;
  out = address + zone_text + tail;
  return std::nullopt;
}

Problem ParseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') return ParseIpLiteralHost(host, out);
  const size_t colon = host.rfind(':');
  // The port is checked from the last colon on, so "host:80" passes and "host:http" is refused.
  if (colon != std::string_view::npos && !IsOptionalPort(host.substr(colon))) {
    return "invalid port " + Quote(host.substr(colon)) + " after host";
  }
  return Unescape(host, EscapeContext::kHost, out);
}

bool IsUserinfoCharacter(char c) {
  // The percent sign is let through here because ParseAuthority checks the escapes afterwards.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos;
}

// "userinfo@host:port"; the host follows the last '@'.
Problem ParseAuthority(std::string_view authority, std::string& host) {
  const size_t at = authority.rfind('@');
  const std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host is checked before the userinfo, so its problem is the one reported when both are bad.
  if (auto problem = ParseHost(host_part, host)) return problem;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!std::all_of(userinfo.begin(), userinfo.end(), IsUserinfoCharacter)) {
    return "net/url: invalid userinfo";
  }
  // The decoded userinfo is thrown away; decoding serves to find malformed escapes.
  std::string decoded;
  return Unescape(userinfo, EscapeContext::kPath, decoded);
}

Problem ParseInto(std::string_view text, RequestUri& uri) {
  // Comes before any splitting, so a control character is refused in whichever part it stands.
  if (HasControlByte(text)) return "net/url: invalid control character in URL";
  if (text.empty()) return "empty url";
  if (text == "*") {
    uri.path = "*";
    return std::nullopt;
  }
  std::string_view rest;
  if (auto problem = SplitScheme(text, uri.scheme, rest)) return problem;
  // Searched before the query is cut off, because a fragment may follow the query.
  if (rest.find('#') != std::string_view::npos) return "unexpected fragment in request URI";
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    uri.query.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest[0] != '/') {
    // Without a scheme the text must be an absolute path, so "metrics" fails and "/metrics"
    // passes.
    if (uri.scheme.empty()) return "invalid URI for request";
    uri.opaque.assign(rest);  // "mailto:someone", "http:relative"
    return std::nullopt;
  }
  // A double slash introduces a host only after a scheme; "//a/b" on its own is a path.
  if (!uri.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto problem = ParseAuthority(authority, uri.host)) return problem;
  }
  // Decoded just to find bad escapes; the stored path keeps them, so "/a%2Fb" still differs from
  // "/a/b".
  std::string decoded_path;
  if (auto problem = Unescape(rest, EscapeContext::kPath, decoded_path)) return problem;
  uri.path.assign(rest);
  return std::nullopt;
}

}  // namespace

Result<RequestUri> ParseRequestUri(std::string_view text) {
  RequestUri uri;
  // Parts filled in before a problem was met are dropped with `uri`, so the caller gets a complete
  // result or an error.
  if (auto problem = ParseInto(text, uri)) {
    return Error{"parse " + Quote(text) + ": " + *problem};
  }
  return uri;
}

}  // namespace shaperstat::config
