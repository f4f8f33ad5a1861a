// The kernel-read floor of one scrape: the netlink reads that a scrape cannot
// do without, timed over many repetitions.
//
// One repetition visits every namespace the exporter visits (the entries of the
// netns directory, then the program's own) and does, per namespace, one link
// dump, one qdisc dump, one class dump per link other than loopback, the
// links in the order of their names, and, with --filters, one filter dump per
// parent that holds filters (found in the qdisc dump by the exporter's own
// rule), as the exporter reads them.
//
// Three ways of reading are timed:
//   floor    one route socket per namespace, every dump on it, the replies
//            framed and counted but not decoded (the qdisc dump apart, which
//            tells where filters hang): the least a scrape must do.
//   decoded  the same on one socket per namespace, every reply decoded into
//            records as the exporter decodes them, one dump after another.
//   kernel   the exporter's own kernel access (NetlinkKernel): one connection
//            per namespace, the dumps read ahead on a thread of their own and
//            decoded into records as they come.
//
// Output: one line per way, "key=value" pairs, medians in milliseconds.
//
// With --serve, nothing is timed up front: each line naming a way read from
// standard input runs one repetition of that way and answers with one line of
// its times, so that a caller can interleave the floor with its own
// measurements and have both see the same machine.

#include <getopt.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collectors/kind.hpp"
#include "tc/decode.hpp"
#include "tc/netlink.hpp"
#include "tc/netlink_kernel.hpp"
#include "tc/netns.hpp"
#include "tc/raw_dumps.hpp"

namespace {

using shaperstat::Status;
namespace tc = shaperstat::tc;
namespace collectors = shaperstat::collectors;

struct Options {
  std::string netns_dir = tc::kDefaultNetNsDir;
  int repetitions = 20;
  int warmup = 2;
  bool filters = false;  // the filter dumps too, as the exporter with its filter collectors on
  tc::RouteSockets* sockets = nullptr;  // how sockets are made in a namespace, as the exporter does
};

// What one repetition read.
struct Tally {
  std::size_t namespaces = 0;
  std::size_t links = 0;  // loopback included
  std::size_t qdiscs = 0;
  std::size_t classes = 0;
  std::size_t filters = 0;   // filter dump entries
  std::size_t failures = 0;  // namespaces or dumps that failed and were skipped
};

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Counts the reply messages of a dump without decoding them.
class CountingSink final : public tc::DumpSink {
 public:
  Status Take(const nlmsghdr& /*message*/) override {
    ++count;
    return shaperstat::Ok();
  }
  void Restart() override { count = 0; }
  std::size_t count = 0;
};

// Runs one dump on the connection; returns the number of reply messages, or
// nothing on failure.
std::optional<std::size_t> CountDump(tc::Connection& connection, const tc::DumpRequest& request) {
  CountingSink sink;
  auto status = tc::RunDump(connection.NextChannel(), request, sink);
  if (!status) {
    std::fprintf(stderr, "floor: dump failed: %s\n", status.error().message.c_str());
    return std::nullopt;
  }
  return sink.count;
}

// Runs one dump on the connection and decodes every reply as the exporter
// decodes a traffic-control dump (kept whole, then decoded into records);
// nothing on failure.
std::optional<tc::TcObjects> ReadRecords(tc::Connection& connection,
                                         const tc::DumpRequest& request) {
  tc::RawDump dump;
  auto status = tc::RunDump(connection.NextChannel(), request, dump);
  auto records = status ? dump.Records<tc::TcObject>(tc::DecodeTcRecord)
                        : shaperstat::Result<tc::TcObjects>(status.error());
  if (!records) {
    std::fprintf(stderr, "floor: dump failed: %s\n", records.error().message.c_str());
    return std::nullopt;
  }
  return std::move(records).value();
}

// The same, counting the records.
std::optional<std::size_t> DecodeDump(tc::Connection& connection, const tc::DumpRequest& request) {
  const auto records = ReadRecords(connection, request);
  if (!records) return std::nullopt;
  return records->size();
}

using DumpOnConnection = std::optional<std::size_t> (*)(tc::Connection& connection,
                                                        const tc::DumpRequest& request);

// A bound route socket in namespace `ns`.
std::optional<tc::Connection> Connect(const std::string& ns, const Options& options) {
  std::optional<shaperstat::UniqueFd> netns;
  if (ns != tc::kDefaultNamespace) {
    auto opened = tc::OpenNetNsFile(options.netns_dir, ns);
    if (!opened) return std::nullopt;
    netns.emplace(std::move(opened).value());
  }
  auto fd = options.sockets->Open(netns ? std::optional<int>(netns->get()) : std::nullopt);
  if (!fd) return std::nullopt;
  auto connection = tc::Connection::Bind(std::move(fd).value());
  if (!connection) return std::nullopt;
  return std::move(connection).value();
}

bool IsLoopback(const tc::LinkEntry& link) { return (link.flags & IFF_LOOPBACK) != 0; }

void ReadNamespaceShared(const std::string& ns, const Options& options, DumpOnConnection dump,
                         Tally& tally) {
  auto connection = Connect(ns, options);
  if (!connection) {
    ++tally.failures;
    return;
  }
  tc::RecordSink<tc::LinkEntry, decltype(&tc::DecodeLink)> links(tc::DecodeLink);
  if (!tc::RunDump(connection->NextChannel(), tc::MakeLinkDumpRequest(), links)) {
    ++tally.failures;
    return;
  }
  tc::Links listed = links.TakeRecords();
  tally.links += listed.size();
  // Class dumps in the order the exporter reads them (tc::InNameOrder). The
  // order matters to the kernel: on the benchmark's topology, whose links
  // alternate between HTB and TBF in index order, the class dumps read by
  // name take some 5% less time.
  tc::Links by_name = tc::InNameOrder(std::move(listed));
  std::erase_if(by_name, IsLoopback);
  // Decoded in every way: where filters hang is read from it.
  auto qdiscs = ReadRecords(*connection, tc::MakeQdiscDumpRequest());
  if (qdiscs) {
    tally.qdiscs += qdiscs->size();
  } else {
    ++tally.failures;
  }
  for (const auto& link : by_name) {
    if (auto classes = dump(*connection, tc::MakeClassDumpRequest(link.index))) {
      tally.classes += *classes;
    } else {
      ++tally.failures;
    }
  }
  if (!qdiscs || !options.filters) return;
  for (const tc::FilterParent& at : collectors::FilterParentsOn(by_name, *qdiscs)) {
    if (auto filters = dump(*connection, tc::MakeFilterDumpRequest(at.link->index, at.parent))) {
      tally.filters += *filters;
    } else {
      ++tally.failures;
    }
  }
}

// Counts what the exporter's kernel access hands on.
class TallyTaker final : public tc::TcDumpTaker {
 public:
  explicit TallyTaker(Tally& tally) : tally_(tally) {}
  void TakeQdiscs(shaperstat::Result<tc::TcObjects> qdiscs) override {
    Count(qdiscs, tally_.qdiscs);
    if (qdiscs) qdiscs_ = std::move(qdiscs).value();
  }
  void TakeClasses(const tc::LinkEntry&, shaperstat::Result<tc::TcObjects> classes) override {
    Count(classes, tally_.classes);
  }
  void TakeFilters(const tc::LinkEntry&, uint32_t,
                   shaperstat::Result<tc::TcObjects> filters) override {
    Count(filters, tally_.filters);
  }
  const std::optional<tc::TcObjects>& qdiscs() const { return qdiscs_; }

 private:
  void Count(const shaperstat::Result<tc::TcObjects>& objects, std::size_t& count) {
    if (objects) {
      count += objects.value().size();
    } else {
      ++tally_.failures;
    }
  }
  Tally& tally_;
  std::optional<tc::TcObjects> qdiscs_;
};

void ReadNamespaceAsKernel(tc::NetlinkKernel& kernel, const std::string& ns, bool filters,
                           Tally& tally) {
  auto connection = kernel.Connect(ns);
  if (!connection) {
    ++tally.failures;
    return;
  }
  tc::NamespaceConnection& reads = *connection.value();
  auto links = reads.ListLinks();
  if (!links) {
    ++tally.failures;
    return;
  }
  tally.links += links.value().size();
  tc::Links read = tc::InNameOrder(std::move(links).value());
  std::erase_if(read, IsLoopback);
  TallyTaker taker(tally);
  if (!filters) {
    reads.ReadTc(read, tc::TcDumps{}, taker);
    return;
  }
  // As the walk reads them: the qdisc dump, then the class dumps beside the
  // filter dumps of the parents it names.
  reads.ReadTc(read, tc::TcDumps{true, false}, taker);
  tc::TcDumps rest{false, true};
  if (taker.qdiscs()) rest.filters = collectors::FilterParentsOn(read, *taker.qdiscs());
  reads.ReadTc(read, std::move(rest), taker);
}

using ReadNamespace = std::function<void(const std::string& ns, Tally& tally)>;

struct Way {
  std::string name;
  ReadNamespace read;
};

Tally ReadAll(const Options& options, const ReadNamespace& read) {
  Tally tally;
  auto names = tc::GetNetNameSpaceList(options.netns_dir);
  if (!names) {
    ++tally.failures;
    return tally;
  }
  for (const auto& ns : names.value()) {
    ++tally.namespaces;
    read(ns, tally);
  }
  return tally;
}

double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintTally(const Tally& tally) {
  std::printf("namespaces=%zu links=%zu qdiscs=%zu classes=%zu filters=%zu failures=%zu",
              tally.namespaces, tally.links, tally.qdiscs, tally.classes, tally.filters,
              tally.failures);
}

Timing TimeOnce(const Options& options, const ReadNamespace& read, Tally& tally) {
  const double cpu_start = CpuMs();
  const auto start = std::chrono::steady_clock::now();
  tally = ReadAll(options, read);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  return Timing{elapsed.count(), CpuMs() - cpu_start};
}

int Serve(const Options& options, const std::vector<Way>& ways) {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::string name = std::string(line).substr(0, std::strcspn(line, "\r\n"));
    const auto way = std::find_if(ways.begin(), ways.end(),
                                  [&name](const Way& candidate) { return candidate.name == name; });
    if (way == ways.end()) {
      std::fprintf(stderr, "floor: unknown way \"%s\"\n", name.c_str());
      return 2;
    }
    Tally tally;
    const Timing timing = TimeOnce(options, way->read, tally);
    std::printf("way=%s wall_ms=%.3f cpu_ms=%.3f ", name.c_str(), timing.wall_ms, timing.cpu_ms);
    PrintTally(tally);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

void Measure(const Options& options, const Way& way) {
  const ReadNamespace& read = way.read;
  Tally tally;
  for (int i = 0; i < options.warmup; ++i) {
    TimeOnce(options, read, tally);
  }
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < options.repetitions; ++i) {
    const Timing timing = TimeOnce(options, read, tally);
    wall.push_back(timing.wall_ms);
    cpu.push_back(timing.cpu_ms);
  }
  std::printf("way=%s repetitions=%d median_ms=%.3f min_ms=%.3f max_ms=%.3f cpu_median_ms=%.3f ",
              way.name.c_str(), options.repetitions, Median(wall),
              *std::min_element(wall.begin(), wall.end()),
              *std::max_element(wall.begin(), wall.end()), Median(cpu));
  PrintTally(tally);
  std::printf("\n");
  std::fflush(stdout);
}

void Usage(const char* program) {
  std::fprintf(
      stderr,
      "usage: %s [--repetitions K] [--warmup W] [--netns-dir DIR] [--way floor|decoded|kernel]\n"
      "          [--filters]\n"
      "       %s --serve [--netns-dir DIR] [--filters]\n"
      "Times the netlink reads of one scrape; prints the median of K repetitions.\n"
      "With --serve, runs one repetition per input line naming the way.\n"
      "With --filters, reads the filters too, as the exporter with its filter collectors on.\n",
      program, program);
}

bool ParseCount(const char* text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1000000) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tc::RouteSockets sockets;
  Options options;
  options.sockets = &sockets;
  std::string only;
  bool serve = false;
  const option long_options[] = {{"repetitions", required_argument, nullptr, 'k'},
                                 {"warmup", required_argument, nullptr, 'w'},
                                 {"netns-dir", required_argument, nullptr, 'd'},
                                 {"way", required_argument, nullptr, 'm'},
                                 {"serve", no_argument, nullptr, 's'},
                                 {"filters", no_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "k:w:d:m:sfh", long_options, nullptr)) != -1;) {
    bool ok = true;
    switch (c) {
      case 'k':
        ok = ParseCount(optarg, options.repetitions) && options.repetitions > 0;
        break;
      case 'w':
        ok = ParseCount(optarg, options.warmup);
        break;
      case 'd':
        options.netns_dir = optarg;
        break;
      case 'm':
        only = optarg;
        ok = only == "floor" || only == "decoded" || only == "kernel";
        break;
      case 's':
        serve = true;
        break;
      case 'f':
        options.filters = true;
        break;
      case 'h':
        Usage(argv[0]);
        return 0;
      default:
        ok = false;
    }
    if (!ok) {
      Usage(argv[0]);
      return 2;
    }
  }

  tc::NamespaceOptions namespaces;
  namespaces.dir = options.netns_dir;
  namespaces.attribute = false;  // the floor reads, and attributes nothing
  tc::NetlinkKernel kernel(namespaces);
  const std::vector<Way> ways = {
      {"floor", [&options](const std::string& ns,
                           Tally& tally) { ReadNamespaceShared(ns, options, CountDump, tally); }},
      {"decoded",
       [&options](const std::string& ns, Tally& tally) {
         ReadNamespaceShared(ns, options, DecodeDump, tally);
       }},
      {"kernel",
       [&kernel, &options](const std::string& ns, Tally& tally) {
         ReadNamespaceAsKernel(kernel, ns, options.filters, tally);
       }},
  };
  if (serve) {
    return Serve(options, ways);
  }
  for (const Way& way : ways) {
    if (only.empty() || only == way.name) {
      Measure(options, way);
    }
  }
  return 0;
}
