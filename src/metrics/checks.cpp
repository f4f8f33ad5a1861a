#include "metrics/checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "metrics/text_format.hpp"

namespace shaperstat::metrics {
namespace {

// Length of the UTF-8 sequence that starts at text[pos], or 0 when the bytes
// there are not a valid sequence (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  struct Form {
    uint8_t lead_min, lead_max, second_min, second_max;
    size_t length;
  };
  static constexpr std::array<Form, 7> kForms{{
      {0xC2, 0xDF, 0x80, 0xBF, 2},
      {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3},
      {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF4, 0x80, 0xBF, 4},
  }};
  for (const Form& form : kForms) {
    if (lead < form.lead_min || lead > form.lead_max) continue;
    if (text.size() - pos < form.length) return 0;
    if (byte(1) < form.second_min || byte(1) > form.second_max) return 0;
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    for (size_t i = 2; i < form.length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return form.length;
  }
  return 0;
}

bool IsNameChar(char c, bool first, bool colon_allowed) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const bool digit = c >= '0' && c <= '9';
  return letter || (colon_allowed && c == ':') || (!first && digit);
}

bool IsValidName(std::string_view name, bool colon_allowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon_allowed)) return false;
  }
  return true;
}

void AppendEscapedChar(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const auto byte = static_cast<uint8_t>(c);
  if (byte < 0x20 || byte == 0x7F) {
    out += fmt::format("\\x{:02x}", byte);
  } else {
    out += c;
  }
}

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the text holds what the escape writes for a byte outside UTF-8.
bool ReadsLikeEscaped(std::string_view text) {
  for (size_t pos = text.find("\\x"); pos != std::string_view::npos;
       pos = text.find("\\x", pos + 1)) {
    if (text.size() - pos < 4) return false;
    const char high = text[pos + 2];
    if (IsLowerHexDigit(high) && high >= '8' && IsLowerHexDigit(text[pos + 3])) return true;
  }
  return false;
}

std::string_view TypeName(MetricType type) {
  return type == MetricType::kCounter ? "counter" : "gauge";
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::optional<std::string> EscapeLabelValue(std::string_view value) {
  if (IsValidUtf8(value) && !ReadsLikeEscaped(value)) return std::nullopt;
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t pos = 0; pos < value.size();) {
    const size_t length = Utf8SequenceLength(value, pos);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(value[pos]));
      ++pos;
      continue;
    }
    if (value[pos] == '\\') out += '\\';
    out.append(value.substr(pos, length));
    pos += length;
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[pos]));
      ++pos;
    } else if (length == 1) {
      AppendEscapedChar(out, text[pos++]);
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& values) {
  std::string out = "[]string{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(values[i]);
  }
  out += '}';
  return out;
}

std::string DescribeSample(const Sample& sample) {
  std::string out = "{ ";
  const size_t labels = std::min(sample.desc->label_names.size(), sample.label_values.size());
  for (size_t i = 0; i < labels; ++i) {
    out += fmt::format("label:{{name:{} value:{}}} ", Quote(sample.desc->label_names[i]),
                       Quote(sample.label_values[i]));
  }
  out += TypeName(sample.desc->type);
  out += ":{value:";
  AppendValue(out, sample.value);
  out += "}}";
  return out;
}

Status CheckDesc(const Desc& desc) {
  if (!IsValidName(desc.name, true)) {
    return Error{fmt::format("{} is not a valid metric name", Quote(desc.name))};
  }
  for (size_t i = 0; i < desc.label_names.size(); ++i) {
    const std::string& label = desc.label_names[i];
    if (!IsValidName(label, false) || label.starts_with("__")) {
      return Error{fmt::format("{} is not a valid label name for metric {}", Quote(label),
                               Quote(desc.name))};
    }
    const auto earlier = desc.label_names.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(desc.label_names.begin(), earlier, label) != earlier) {
      return Error{
          fmt::format("duplicate label name {} for metric {}", Quote(label), Quote(desc.name))};
    }
  }
  return Ok();
}

Status CheckSample(const Sample& sample) {
  if (sample.desc == nullptr) return Error{"collected sample without a descriptor"};
  return CheckLabelValues(*sample.desc, sample.label_values);
}

Status CheckLabelValues(const Desc& desc, const LabelValues& labels) {
  if (labels.size() != desc.label_names.size()) {
    return Error{fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} in {} for metric {}",
        desc.label_names.size(), labels.size(), QuoteList(labels.values()), Quote(desc.name))};
  }
  return Ok();
}

Status CheckSameFamily(const Desc& family, const Sample& sample) {
  const Desc& desc = *sample.desc;
  if (&family == &desc) return Ok();
  const auto prefix = [&] {
    return fmt::format("collected metric {} {}", Quote(desc.name), DescribeSample(sample));
  };
  if (desc.help != family.help) {
    return Error{fmt::format("{} has help {} but should have {}", prefix(), Quote(desc.help),
                             Quote(family.help))};
  }
  if (desc.type != family.type) {
    return Error{fmt::format("{} is a {} but should be a {}", prefix(), TypeName(desc.type),
                             TypeName(family.type))};
  }
  if (desc.label_names != family.label_names) {
    return Error{fmt::format(
        "{} has label names {} inconsistent with previously collected metrics of the same name "
        "(label names {})",
        prefix(), QuoteList(desc.label_names), QuoteList(family.label_names))};
  }
  return Ok();
}

}  // namespace shaperstat::metrics
