#include "metrics/text_format.hpp"

#include <charconv>
#include <cmath>

namespace shaperstat::metrics {
namespace {

// Room for a sample line beyond its names and values: braces, quotes, the
// value and the newline.
constexpr size_t kLineOverhead = 32;

// Appends text, writing each character listed in `to_escape` as its escape.
void AppendEscaped(std::string& out, std::string_view text, std::string_view to_escape) {
  size_t start = 0;
  for (size_t pos = text.find_first_of(to_escape); pos != std::string_view::npos;
       pos = text.find_first_of(to_escape, start)) {
    out.append(text, start, pos - start);
    out += '\\';
    out += text[pos] == '\n' ? 'n' : text[pos];
    start = pos + 1;
  }
  out.append(text, start);
}

void AppendHelpAndType(std::string& out, const Desc& desc) {
  out += "# HELP ";
  out += desc.name;
  out += ' ';
  AppendEscaped(out, desc.help, "\\\n");
  out += "\n# TYPE ";
  out += desc.name;
  out += desc.type == MetricType::kCounter ? " counter\n" : " gauge\n";
}

void AppendSampleLine(std::string& out, const Desc& desc, const Sample& sample) {
  out += desc.name;
  if (!sample.label_values.empty()) {
    out += '{';
    for (size_t i = 0; i < sample.label_values.size(); ++i) {
      if (i > 0) out += ',';
      out += desc.label_names[i];
      out += "=\"";
      AppendEscaped(out, sample.label_values[i], "\\\"\n");
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, sample.value);
  out += '\n';
}

size_t EstimateSize(const std::vector<MetricFamily>& families) {
  size_t size = 0;
  for (const MetricFamily& family : families) {
    const Desc& desc = *family.desc;
    size += 2 * desc.name.size() + desc.help.size() + kLineOverhead;
    size_t label_names = 0;
    for (const std::string& name : desc.label_names) label_names += name.size() + 4;
    for (const Sample& sample : family.samples) {
      size += desc.name.size() + label_names + kLineOverhead;
      for (const std::string& value : sample.label_values) size += value.size();
    }
  }
  return size;
}

}  // namespace

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

void AppendText(std::string& out, const std::vector<MetricFamily>& families) {
  out.reserve(out.size() + EstimateSize(families));
  for (const MetricFamily& family : families) {
    AppendHelpAndType(out, *family.desc);
    for (const Sample& sample : family.samples) AppendSampleLine(out, *family.desc, sample);
  }
}

}  // namespace shaperstat::metrics
