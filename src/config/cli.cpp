#include "config/cli.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/quote.hpp"
#include "common/version.hpp"
#include "config/duration.hpp"
#include "config/number.hpp"

namespace shaperstat::config {
namespace {

constexpr std::string_view kDefaultProgramName = "shaperstat";

// A shorter refill interval makes the rate limit's refill thread spin.
constexpr std::chrono::nanoseconds kShortestRateLimitInterval = std::chrono::milliseconds(1);

// The option values as the parser hands them over: text, converted later so
// that the errors carry this program's own wording. The parser writes into
// them by reference: each parse assigns them in place.
struct RawValues {
  std::string scrape_uri;
  std::string insecure;
  std::string config;
  std::string rate_limit_interval;
  std::string rate_limit_size;
  std::string use_ratelimit;
  std::string enable_default_prom_reg;
  std::string device_include;
  std::string device_exclude;
  std::string netns_include;
  std::string netns_exclude;
  std::vector<std::string> netns_dirs;
  std::string pods_log_dir;
  std::string web_config_file;
  std::vector<std::string> web_listen_addresses;
  std::string web_systemd_socket;
  std::string answer_memory_budget;
};

std::string SwitchText(bool on) { return on ? "true" : "false"; }

// The values an option keeps when the command line does not name it.
RawValues DefaultsFrom(const Options& options) {
  return RawValues{
      .scrape_uri = options.scrape_uri,
      .insecure = SwitchText(options.insecure),
      .config = options.config,
      .rate_limit_interval = FormatDuration(options.rate_limit_interval),
      .rate_limit_size = std::to_string(options.rate_limit_size),
      .use_ratelimit = SwitchText(options.use_ratelimit),
      .enable_default_prom_reg = SwitchText(options.enable_default_prom_reg),
      .device_include = options.device_include.value_or(""),
      .device_exclude = options.device_exclude.value_or(""),
      .netns_include = options.netns_include.value_or(""),
      .netns_exclude = options.netns_exclude.value_or(""),
      .netns_dirs = options.netns_dirs,
      .pods_log_dir = options.pods_log_dir.value_or(kDefaultPodsLogDir),
      .web_config_file = options.web_config_file,
      .web_listen_addresses = options.web_listen_addresses,
      .web_systemd_socket = SwitchText(options.web_systemd_socket),
      .answer_memory_budget = options.answer_memory_budget.value_or(""),
  };
}

enum class Kind { kValue, kSwitch };

struct OptionRow {
  const char* long_name;
  const char* short_name;  // empty: none
  Kind kind;
  const char* help;
  std::string RawValues::*value;
  const char* value_name = "TEXT";  // how the usage names a value
};

// In the order in which the usage lists them, after --help.
constexpr std::array<OptionRow, 15> kOptionRows{{
    {"scrape_uri", "s", Kind::kValue, "Scrape URI", &RawValues::scrape_uri},
    {"insecure", "", Kind::kSwitch, "Ignore server certificate if using https, Default: false.",
     &RawValues::insecure},
    {"config", "c", Kind::kValue, "Configuration file", &RawValues::config},
    {"rate_limit_interval", "", Kind::kValue, "rate limit interval",
     &RawValues::rate_limit_interval, "DURATION"},
    {"rate_limit_size", "", Kind::kValue, "rate limit size", &RawValues::rate_limit_size,
     "INTEGER"},
    {"use_ratelimit", "", Kind::kSwitch, "use rate limit", &RawValues::use_ratelimit},
    {"enable-default-prom-reg", "", Kind::kSwitch, "enable default prom reg",
     &RawValues::enable_default_prom_reg},
    {"collector.device-include", "", Kind::kValue,
     "Read only the devices whose whole name matches this regular expression",
     &RawValues::device_include, "REGEX"},
    {"collector.device-exclude", "", Kind::kValue,
     "Leave out the devices whose whole name matches this regular expression",
     &RawValues::device_exclude, "REGEX"},
    {"collector.netns-include", "", Kind::kValue,
     "Enter only the network namespaces whose whole name matches this regular expression",
     &RawValues::netns_include, "REGEX"},
    {"collector.netns-exclude", "", Kind::kValue,
     "Leave out the network namespaces whose whole name matches this regular expression",
     &RawValues::netns_exclude, "REGEX"},
    {"collector.netns.pods-log-dir", "", Kind::kValue,
     "Kubelet's log folder, whose <namespace>_<name>_<uid> entries name the pods",
     &RawValues::pods_log_dir, "DIR"},
    {"web.config.file", "", Kind::kValue,
     "Web configuration file: TLS, basic auth and response headers", &RawValues::web_config_file,
     "FILE"},
    {"web.systemd-socket", "", Kind::kSwitch,
     "Serve the sockets systemd passes instead of binding addresses",
     &RawValues::web_systemd_socket},
    {"web.answer-memory-budget", "", Kind::kValue,
     "Memory that answers waiting for their clients may hold together (default: the "
     "configuration file's answer_memory_budget, 64MiB)",
     &RawValues::answer_memory_budget, "SIZE"},
}};

// Where the value of each option goes that may leave the configuration
// file's value in force; one the command line does not name keeps it.
struct FilterTarget {
  const char* flag;
  std::string RawValues::*text;
  std::optional<std::string> Options::*value;
};

constexpr std::array<FilterTarget, 6> kFilterTargets{{
    {"--collector.device-include", &RawValues::device_include, &Options::device_include},
    {"--collector.device-exclude", &RawValues::device_exclude, &Options::device_exclude},
    {"--collector.netns-include", &RawValues::netns_include, &Options::netns_include},
    {"--collector.netns-exclude", &RawValues::netns_exclude, &Options::netns_exclude},
    {"--collector.netns.pods-log-dir", &RawValues::pods_log_dir, &Options::pods_log_dir},
    {"--web.answer-memory-budget", &RawValues::answer_memory_budget,
     &Options::answer_memory_budget},
}};

// The options that may be given several times, each adding a value.
constexpr std::string_view kListenAddressFlag = "--web.listen-address";
constexpr std::string_view kNetnsDirFlag = "--collector.netns.dir";

std::string ParserNames(const OptionRow& row) {
  std::string names = std::string("--") + row.long_name;
  if (*row.short_name != '\0') names = std::string("-") + row.short_name + "," + names;
  if (row.kind == Kind::kSwitch) names += std::string(",!--no-") + row.long_name;
  return names;
}

// Lists an option's forms as they are typed ("-c, --config",
// "--insecure, --no-insecure").
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool) const override {
    std::vector<std::string> forms;
    for (const std::string& name : option->get_snames()) forms.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) forms.push_back("--" + name);
    return CLI::detail::join(forms, ", ");
  }
};

// What --version prints: the build's identity and the compiler that made it.
std::string VersionText() {
  const auto or_unknown = [](std::string_view value) {
    return value.empty() ? std::string("unknown") : std::string(value);
  };
  return std::string(kDefaultProgramName) + ", version " + version::Version +
         " (branch: " + or_unknown(version::Branch) +
         ", revision: " + or_unknown(version::Revision) + ")\n  compiler: " + version::Toolchain +
         "\n";
}

// The text of each collector switch by collector name; empty: not named.
using SwitchTexts = std::map<std::string, std::string, std::less<>>;

// One switch per collector: --collector.NAME turns it on, --no-collector.NAME off.
void RegisterCollectorSwitches(CLI::App& app, SwitchTexts& texts,
                               std::span<const CollectorSwitch> collectors) {
  for (const CollectorSwitch& collector : collectors) {
    const std::string& name = collector.name;
    app.add_flag(
        "--collector." + name + ",!--no-collector." + name, texts[name],
        "Collect " + name +
            (collector.on_by_default ? " (on unless switched off)" : " (off unless switched on)"));
  }
}

// Registers every option; returns those whose usage shows the value they
// start from.
std::vector<CLI::Option*> Register(CLI::App& app, RawValues& raw, SwitchTexts& texts,
                                   std::span<const CollectorSwitch> collectors) {
  std::vector<CLI::Option*> with_defaults;
  app.formatter(std::make_shared<UsageFormatter>());
  app.set_version_flag("--version", VersionText(), "Print the version and exit");
  app.allow_extras();  // unknown flags are reported below, in this program's words
  for (const OptionRow& row : kOptionRows) {
    std::string& value = raw.*row.value;
    if (row.kind == Kind::kSwitch) {
      app.add_flag(ParserNames(row), value, row.help);
    } else {
      with_defaults.push_back(app.add_option(ParserNames(row), value, row.help)
                                  ->type_name(row.value_name)
                                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
    }
  }
  RegisterCollectorSwitches(app, texts, collectors);
  app.add_option(std::string(kListenAddressFlag), raw.web_listen_addresses,
                 "Address to listen on, HOST:PORT; repeat it for several (default: the "
                 "configuration file's address and port)")
      ->type_name("HOST:PORT")
      ->allow_extra_args(false);
  app.add_option(std::string(kNetnsDirFlag), raw.netns_dirs,
                 "A further folder of network namespace files, such as /var/run/docker/netns; "
                 "repeat it for several")
      ->type_name("DIR")
      ->allow_extra_args(false);
  return with_defaults;
}

// Whether `flag` ("--config", "-c") names an option that takes a value.
bool IsValueFlag(std::string_view flag) {
  if (flag == kListenAddressFlag || flag == kNetnsDirFlag) return true;
  for (const OptionRow& row : kOptionRows) {
    if (row.kind != Kind::kValue) continue;
    if (flag == std::string("--") + row.long_name) return true;
    if (*row.short_name != '\0' && flag == std::string("-") + row.short_name) return true;
  }
  return false;
}

// "--name=value" and "--name" both name the flag "--name".
std::string_view FlagToken(std::string_view argument) {
  return argument.substr(0, argument.find('='));
}

std::string ProblemWithLeftover(const std::vector<std::string>& leftovers) {
  bool after_separator = false;
  for (const std::string& argument : leftovers) {
    if (!after_separator && argument == "--") {
      after_separator = true;
      continue;
    }
    if (!after_separator && argument.starts_with("--")) {
      return "unknown long flag '" + std::string(FlagToken(argument)) + "'";
    }
    if (!after_separator && argument.size() > 1 && argument[0] == '-') {
      return "unknown short flag '" + argument.substr(0, 2) + "'";
    }
    return "unexpected argument '" + argument + "'";
  }
  return {};
}

// Switch values: "true", "false", or what was written after "--name=".
Result<bool> ReadSwitch(const std::string& text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return Error{"strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax"};
}

// Where each switch's text goes in the options.
struct SwitchTarget {
  std::string RawValues::*text;
  bool Options::*value;
};

constexpr std::array<SwitchTarget, 4> kSwitchTargets{{
    {&RawValues::insecure, &Options::insecure},
    {&RawValues::web_systemd_socket, &Options::web_systemd_socket},
    {&RawValues::use_ratelimit, &Options::use_ratelimit},
    {&RawValues::enable_default_prom_reg, &Options::enable_default_prom_reg},
}};

// The filters and collector switches that the command line names.
Status ConvertSelection(const CLI::App& app, const RawValues& raw, const SwitchTexts& texts,
                        Options& out) {
  for (const FilterTarget& target : kFilterTargets) {
    if (app.count(target.flag) > 0) out.*target.value = raw.*target.text;
  }
  for (const auto& [name, text] : texts) {
    if (text.empty()) continue;
    auto on = ReadSwitch(text);
    if (!on) return on.error();
    out.collectors[name] = on.value();
  }
  return Ok();
}

// Converts into a copy, so that a failure leaves `out` as it was.
Status Convert(const CLI::App& app, const RawValues& raw, const SwitchTexts& texts, Options& out) {
  Options converted = out;
  auto interval = ParseDuration(raw.rate_limit_interval);
  if (!interval) return interval.error();
  if (interval.value() < kShortestRateLimitInterval) {
    return Error{"invalid rate_limit_interval " + Quote(raw.rate_limit_interval) +
                 ": it must be at least " + FormatDuration(kShortestRateLimitInterval)};
  }
  converted.rate_limit_interval = interval.value();
  auto size = ParseWholeNumber(raw.rate_limit_size);
  if (!size) return size.error();
  converted.rate_limit_size = size.value();
  for (const SwitchTarget& target : kSwitchTargets) {
    auto on = ReadSwitch(raw.*target.text);
    if (!on) return on.error();
    converted.*target.value = on.value();
  }
  if (auto status = ConvertSelection(app, raw, texts, converted); !status) return status;
  converted.scrape_uri = raw.scrape_uri;
  converted.config = raw.config;
  converted.web_config_file = raw.web_config_file;
  converted.web_listen_addresses = raw.web_listen_addresses;
  converted.netns_dirs = raw.netns_dirs;
  out = std::move(converted);
  return Ok();
}

std::string ProgramName(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return std::string(kDefaultProgramName);
  const std::string_view path = argv[0];
  return std::string(path.substr(path.rfind('/') + 1));
}

// The problem of a parse that CLI11 refused, or empty for a request for help.
std::string ProblemWithParse(const CLI::ParseError& error, int argc, const char* const* argv) {
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && argc > 1) {
    // Only the last argument can lack its value: any other takes the next one.
    const std::string_view flag = FlagToken(argv[argc - 1]);
    if (IsValueFlag(flag)) return "expected argument for flag '" + std::string(flag) + "'";
  }
  return error.what();
}

}  // namespace

// The parser binds each option to its value once; a parse sets the values
// back to where the given options start and clears what the last parse found.
struct CommandLineParser::State {
  explicit State(std::span<const CollectorSwitch> collectors)
      : with_defaults(Register(app, raw, texts, collectors)) {}

  void Reset(const std::string& program, const Options& options) {
    raw = DefaultsFrom(options);
    for (auto& entry : texts) entry.second.clear();
    for (CLI::Option* option : with_defaults) option->capture_default_str();
    app.name(program);
    app.clear();
  }

  RawValues raw;
  SwitchTexts texts;
  CLI::App app{"", std::string(kDefaultProgramName)};
  const std::vector<CLI::Option*> with_defaults;
};

CommandLineParser::CommandLineParser(std::span<const CollectorSwitch> collectors)
    : state_(std::make_unique<State>(collectors)) {}

CommandLineParser::~CommandLineParser() = default;

std::optional<int> CommandLineParser::Parse(int argc, const char* const* argv, Options& options,
                                            std::ostream& errors, std::ostream& usage) {
  const std::string program = ProgramName(argc, argv);
  const auto fail = [&](const std::string& problem) {
    errors << program << ": error: " << problem << ", try --help\n";
    return 1;
  };

  state_->Reset(program, options);
  CLI::App& app = state_->app;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    usage << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    usage << version.what();
    return 0;
  } catch (const CLI::ParseError& error) {
    return fail(ProblemWithParse(error, argc, argv));
  } catch (const std::out_of_range&) {
    // CLI11 reads the value of "--no-NAME=VALUE" as a number, and throws past
    // the range of a long long.
    return fail("the value of a --no- switch is out of range");
  }
  if (const std::string problem = ProblemWithLeftover(app.remaining()); !problem.empty()) {
    return fail(problem);
  }
  if (auto status = Convert(app, state_->raw, state_->texts, options); !status) {
    return fail(status.error().message);
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(int argc, const char* const* argv, Options& options,
                                    std::ostream& errors, std::ostream& usage,
                                    std::span<const CollectorSwitch> collectors) {
  return CommandLineParser(collectors).Parse(argc, argv, options, errors, usage);
}

}  // namespace shaperstat::config
