#include "metrics/negotiation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace shaperstat::metrics {
namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Cuts `text` at the first `separator`: returns the part before it and leaves
// the rest (after the separator) in `text`.
std::string_view CutAt(std::string_view& text, char separator) {
  const size_t pos = text.find(separator);
  const std::string_view head = text.substr(0, pos);
  text = pos == std::string_view::npos ? std::string_view{} : text.substr(pos + 1);
  return head;
}

// One element of a comma-separated header: its value and parameters.
struct ListItem {
  std::string_view value;
  std::string_view params;  // everything after the first ';'

  std::optional<std::string_view> Param(std::string_view name) const {
    for (std::string_view rest = params; !rest.empty();) {
      std::string_view param = CutAt(rest, ';');
      const std::string_view key = Trim(CutAt(param, '='));
      if (!EqualsIgnoreCase(key, name)) continue;
      std::string_view value = Trim(param);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    return std::nullopt;
  }

  // The q-value: 1 when absent, nothing when it does not parse or lies
  // outside [0, 1].
  std::optional<double> Quality() const {
    const auto text = Param("q");
    if (!text) return 1.0;
    double q = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), q);
    if (error != std::errc{} || end != text->data() + text->size() || q < 0 || q > 1) {
      return std::nullopt;
    }
    return q;
  }
};

std::vector<ListItem> ParseList(std::string_view header) {
  std::vector<ListItem> items;
  for (std::string_view rest = header; !rest.empty();) {
    std::string_view element = CutAt(rest, ',');
    const std::string_view value = Trim(CutAt(element, ';'));
    if (!value.empty()) items.push_back({value, element});
  }
  return items;
}

bool IsDelimitedProto(const ListItem& item) {
  return EqualsIgnoreCase(item.value, "application/vnd.google.protobuf") &&
         item.Param("proto") == "io.prometheus.client.MetricFamily" &&
         item.Param("encoding") == "delimited";
}

bool IsText(const ListItem& item) {
  const auto version = item.Param("version");
  return EqualsIgnoreCase(item.value, "text/plain") && (!version || *version == "0.0.4");
}

struct Coding {
  Encoding encoding;
  std::string_view name;
};

// In the order of preference among equal q-values.
constexpr std::array<Coding, 3> kCodings{{
    {Encoding::kZstd, "zstd"},
    {Encoding::kGzip, "gzip"},
    {Encoding::kIdentity, "identity"},
}};

// The q-value that the header gives the coding: its own entry, else the
// wildcard's, else 0.
double CodingQuality(const std::vector<ListItem>& items, std::string_view name) {
  std::optional<double> own, wildcard;
  for (const ListItem& item : items) {
    const auto q = item.Quality();
    if (!q) continue;
    if (EqualsIgnoreCase(item.value, name)) own = std::max(own.value_or(0), *q);
    if (item.value == "*") wildcard = std::max(wildcard.value_or(0), *q);
  }
  return own.value_or(wildcard.value_or(0));
}

}  // namespace

Format ChooseFormat(std::string_view accept) {
  std::vector<ListItem> items = ParseList(accept);
  std::erase_if(items, [](const ListItem& item) { return item.Quality().value_or(0) <= 0; });
  std::stable_sort(items.begin(), items.end(), [](const ListItem& a, const ListItem& b) {
    return a.Quality().value_or(0) > b.Quality().value_or(0);
  });
  for (const ListItem& item : items) {
    if (IsDelimitedProto(item)) return Format::kDelimitedProto;
    if (IsText(item)) return Format::kText;
  }
  return Format::kText;
}

Encoding ChooseEncoding(std::string_view accept_encoding) {
  const std::vector<ListItem> items = ParseList(accept_encoding);
  Encoding best = Encoding::kIdentity;
  double best_quality = 0;
  for (const Coding& coding : kCodings) {
    const double quality = CodingQuality(items, coding.name);
    if (quality > best_quality) {
      best = coding.encoding;
      best_quality = quality;
    }
  }
  return best;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kZstd:
      return "zstd";
    case Encoding::kIdentity:
      break;
  }
  return {};
}

}  // namespace shaperstat::metrics
