// The command line's name filters and collector switches under a fuzzer: the
// input is the words after the program's name, separated by NUL bytes. A
// command line the parser takes is applied over the configuration file's
// selection and compiled as at start-up: the filters' regular expressions and
// the switch names. Compiled filters are then tried on a few names, long ones
// among them: matching must end whatever the expression.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "collectors/selection.hpp"
#include "config/cli.hpp"
#include "config/config.hpp"
#include "config/option_check.hpp"

namespace {

using namespace shaperstat;

// Enough words for every option with its value; more only slow the run.
constexpr std::size_t kMaxWords = 32;

std::vector<std::string> Words(std::string_view input) {
  std::vector<std::string> words{"shaperstat"};
  while (!input.empty() && words.size() <= kMaxWords) {
    const std::size_t end = input.find('\0');
    words.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return words;
}

const std::vector<std::string>& Names() {
  static const auto* names =
      new std::vector<std::string>{"",
                                   "default",
                                   "eth0",
                                   "veth1a2b3c",
                                   "cni-5f0e8d2a-1c4b-4e2f-9a6d-0123456789ab",
                                   "net:[4026532001]",
                                   std::string(200, 'a'),
                                   std::string(15, 'a') + "!"};
  return *names;
}

// The parser with every collector's switch, made once: registering its
// options costs far more than a parse, and each parse starts afresh.
config::CommandLineParser& Parser() {
  static auto* parser = new config::CommandLineParser(collectors::Switches());
  return *parser;
}

}  // namespace

// The log lines of a million runs would only slow the fuzzer down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  (void)Parser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> words = Words({reinterpret_cast<const char*>(data), size});
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  config::Options options;
  std::ostringstream errors;
  std::ostringstream usage;
  if (Parser().Parse(static_cast<int>(argv.size()), argv.data(), options, errors, usage)) {
    return 0;
  }
  config::Selection chosen;
  config::ApplySelection(options, chosen);
  auto selection = collectors::MakeSelection(chosen);
  if (!selection) {
    if (selection.error().message.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  for (const std::string& name : Names()) {
    (void)selection.value().filters.devices.Admits(name);
    (void)selection.value().filters.namespaces.Admits(name);
  }
  return 0;
}
