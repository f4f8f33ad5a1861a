// HTTP request parsing and content negotiation under a fuzzer: the input is
// the bytes a client sends. Beast's request parser reads them with the limits
// the server sets; a request it accepts has its Accept and Accept-Encoding
// headers negotiated, and a small exposition encoded and compressed as chosen.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "metrics/compression.hpp"
#include "metrics/encoders.hpp"
#include "metrics/model.hpp"
#include "metrics/negotiation.hpp"

namespace {

namespace http = boost::beast::http;
using namespace shaperstat;

// The head limit of the server's sessions.
constexpr std::uint32_t kHeaderLimit = 60 * 1024;

// One family of two samples, one of them with a value that must be escaped.
class TwoSamples : public metrics::Collector {
 public:
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    descs.push_back(&kDesc);
  }
  void Collect(metrics::SampleSink& sink) override {
    sink.PushValue(kDesc, 1, metrics::LabelValues{"eth0"});
    sink.PushValue(kDesc, 2.5e9, metrics::LabelValues{"a\"b\\c\n\xff"});
  }

 private:
  static inline const metrics::Desc kDesc{"qdisc_bytes_total", "Qdisc byte counter", {"device"}};
};

const metrics::Registry& Exposed() {
  static const auto* registry = [] {
    auto* made = new metrics::Registry;
    if (!made->Register(std::make_shared<TwoSamples>())) __builtin_trap();
    return made;
  }();
  return *registry;
}

}  // namespace

// The log lines of a million runs would only slow the fuzzer down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.eager(true);
  boost::beast::error_code error;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
    if (error == http::error::need_more) break;
    if (error) return 0;
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  if (!parser.is_header_done()) return 0;
  const auto& request = parser.get();
  const std::string_view accept = request[http::field::accept];
  const std::string_view accept_encoding = request[http::field::accept_encoding];
  const metrics::Format format = metrics::ChooseFormat(accept);
  const metrics::Encoding encoding = metrics::ChooseEncoding(accept_encoding);
  (void)metrics::EncodingName(encoding);
  (void)metrics::ContentType(format);
  auto families = Exposed().Gather();
  if (!families) __builtin_trap();
  std::string body;
  metrics::AppendBody(body, format, families.value());
  if (body.empty()) __builtin_trap();
  if (encoding != metrics::Encoding::kIdentity) {
    auto compressor = metrics::MakeCompressor(encoding);
    std::string compressed;
    if (!compressor || !compressor.value()->Compress(body, true, compressed)) __builtin_trap();
  }
  return 0;
}
