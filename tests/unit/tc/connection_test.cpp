// Connecting to namespaces by name; none of these needs privileges.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "tc/netlink_kernel.hpp"
#include "tc/raw_dumps.hpp"

namespace shaperstat::tc {
namespace {

NamespaceOptions InFolder(const std::string& dir) {
  NamespaceOptions options;
  options.dir = dir;
  return options;
}

namespace fs = std::filesystem;

template <class R>
std::optional<std::string> ErrorOf(const R& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error().message;
}

// A namespace directory holding entries that are no namespace: a regular file
// "plain", a FIFO "fifo", a directory "dir", a listening Unix socket "socket",
// and a regular file named "default"; removed at the end.
class FakeNetNsDir {
 public:
  FakeNetNsDir() {
    std::string pattern = (fs::temp_directory_path() / "tc-conn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::ofstream(path_ / "plain") << "not a namespace";
    std::ofstream(path_ / "default") << "never opened";
    fs::create_directory(path_ / "dir");
    ready_ = ::mkfifo((path_ / "fifo").c_str(), 0600) == 0 && Listen(path_ / "socket");
  }
  ~FakeNetNsDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string path() const { return ready_ ? path_.string() : std::string(); }

 private:
  bool Listen(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof(address.sun_path)) return false;
    std::strcpy(address.sun_path, path.c_str());
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket_.valid() &&
           ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }

  fs::path path_;
  UniqueFd socket_;
  bool ready_ = false;
};

TEST(ConnectionTest, EntriesThatAreNoNetworkNamespaceFailAtOnce) {
  FakeNetNsDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetlinkKernel kernel(InFolder(dir.path()));
  const std::string open = "failed to open netns: open " + dir.path();
  const struct {
    const char* name;
    std::string ns;
    std::string error;
  } cases[] = {
      {"missing file", "gone", open + "/gone: No such file or directory"},
      {"regular file", "plain", open + "/plain: not a network namespace"},
      {"FIFO without a writer: not waited for", "fifo", open + "/fifo: not a network namespace"},
      {"directory", "dir", open + "/dir: not a network namespace"},
      {"socket", "socket", open + "/socket: No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(kernel.Connect(c.ns)), c.error);
  }
}

TEST(ConnectionTest, DefaultIsTheProgramsOwnNamespaceReadOverOneConnection) {
  FakeNetNsDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetlinkKernel kernel(InFolder(dir.path()));
  auto connection = kernel.Connect("default");
  ASSERT_TRUE(connection) << connection.error().message;
  NamespaceConnection& reads = *connection.value();
  auto links = reads.ListLinks();
  ASSERT_TRUE(links) << links.error().message;
  const auto loopback = std::find_if(links.value().begin(), links.value().end(),
                                     [](const LinkEntry& l) { return l.name == "lo"; });
  ASSERT_NE(loopback, links.value().end());
  EXPECT_NE(loopback->flags & IFF_LOOPBACK, 0U);
  unsigned shown_index = 0;
  std::ifstream("/sys/class/net/lo/ifindex") >> shown_index;
  EXPECT_EQ(loopback->index, shown_index);

  // Every read of the namespace, one after another on the same connection.
  class Checking : public TcDumpTaker {
   public:
    void TakeQdiscs(Result<TcObjects> qdiscs) override {
      ++dumps;
      EXPECT_TRUE(qdiscs) << qdiscs.error().message;
    }
    void TakeClasses(const LinkEntry& link, Result<TcObjects> classes) override {
      ++dumps;
      ASSERT_TRUE(classes) << link.name << ": " << classes.error().message;
      for (const auto& object : classes.value()) EXPECT_EQ(object.ifindex, link.index);
    }
    void TakeFilters(const LinkEntry& link, uint32_t, Result<TcObjects> filters) override {
      ++dumps;
      ASSERT_TRUE(filters) << link.name << ": " << filters.error().message;
    }
    std::size_t dumps = 0;
  };
  for (int round = 0; round < 2; ++round) {
    Checking checking;
    reads.ReadTc(links.value(), TcDumps{}, checking);
    EXPECT_EQ(checking.dumps, 1 + links.value().size());
    auto again = reads.ListLinks();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again.value().size(), links.value().size());
  }
}

// What a taker was handed, dump by dump: which dump, then each object's link,
// handle and kind, or the error.
class RecordingTaker : public TcDumpTaker {
 public:
  void TakeQdiscs(Result<TcObjects> qdiscs) override { Note("qdiscs", qdiscs); }
  void TakeClasses(const LinkEntry& link, Result<TcObjects> classes) override {
    Note("classes of " + link.name, classes);
  }
  void TakeFilters(const LinkEntry& link, uint32_t parent, Result<TcObjects> filters) override {
    Note("filters of " + link.name + " " + std::to_string(parent), filters);
  }
  std::vector<std::string> handed;

 private:
  void Note(const std::string& dump, const Result<TcObjects>& objects) {
    std::string line = dump + ":";
    if (!objects) {
      line += " error " + objects.error().message;
    } else {
      for (const TcObject& object : objects.value()) {
        line += " " + std::to_string(object.ifindex) + "/" + std::to_string(object.handle) + "/" +
                object.kind;
      }
    }
    handed.push_back(line);
  }
};

// The program's own namespace, connected, with its links listed.
class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = kernel_.Connect("default");
    ASSERT_TRUE(connected) << connected.error().message;
    connection_ = std::move(connected).value();
    auto listed = connection_->ListLinks();
    ASSERT_TRUE(listed) << listed.error().message;
    links_ = std::move(listed).value();
  }

  NetlinkKernel kernel_;
  std::unique_ptr<NamespaceConnection> connection_;
  Links links_;
};

// Reading the dumps ahead on a thread of its own hands the taker what reading
// each dump alone hands it, in the same order. The links are listed over and
// over, for more dumps than are read without that thread.
TEST_F(ReadAheadTest, DumpsAreHandedAsWhenReadOneByOne) {
  ASSERT_FALSE(links_.empty());
  Links links;
  while (links.size() <= NamespaceConnection::kReadInline) {
    links.insert(links.end(), links_.begin(), links_.end());
  }
  const struct {
    const char* name;
    TcDumps dumps;
  } cases[] = {
      {"qdiscs and classes", {true, true}},
      {"qdiscs only", {true, false}},
      {"classes only", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTaker ahead;
    connection_->ReadTc(links, c.dumps, ahead);
    RecordingTaker one_by_one;
    if (c.dumps.qdiscs) connection_->ReadTc(links, TcDumps{true, false}, one_by_one);
    if (c.dumps.classes) {
      for (const LinkEntry& link : links)
        connection_->ReadTc({link}, TcDumps{false, true}, one_by_one);
    }
    EXPECT_EQ(ahead.handed, one_by_one.handed);
    const std::size_t expected = (c.dumps.qdiscs ? 1 : 0) + (c.dumps.classes ? links.size() : 0);
    EXPECT_EQ(ahead.handed.size(), expected);
  }
}

// A taker that gives up by an exception leaves the reading early, also while
// the reading thread waits for room to queue what it has read ahead.
TEST_F(ReadAheadTest, ReadingEndsWhenTheTakerGivesUp) {
  ASSERT_FALSE(links_.empty());
  // More class dumps than may wait in the queue.
  const Links many(3 * RawDumpQueue::kAhead, links_.front());

  class GivingUp : public TcDumpTaker {
   public:
    void TakeQdiscs(Result<TcObjects>) override { throw std::runtime_error("given up"); }
    void TakeClasses(const LinkEntry&, Result<TcObjects>) override {
      throw std::runtime_error("given up");
    }
    void TakeFilters(const LinkEntry&, uint32_t, Result<TcObjects>) override {
      throw std::runtime_error("given up");
    }
  };
  for (const TcDumps& dumps : {TcDumps{true, true}, TcDumps{false, true}}) {
    GivingUp taker;
    EXPECT_THROW(connection_->ReadTc(many, dumps, taker), std::runtime_error);
  }
  // The connection still reads whole dumps afterwards.
  RecordingTaker after;
  connection_->ReadTc(links_, TcDumps{true, false}, after);
  ASSERT_EQ(after.handed.size(), 1U);
  EXPECT_EQ(after.handed.front().find("qdiscs: error"), std::string::npos) << after.handed.front();
}

}  // namespace
}  // namespace shaperstat::tc
