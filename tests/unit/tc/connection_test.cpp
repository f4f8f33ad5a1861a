// Connecting to namespaces by name; none of these needs privileges.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tc/netlink_kernel.hpp"

namespace shaperstat::tc {
namespace {

namespace fs = std::filesystem;

template <class R>
std::optional<std::string> ErrorOf(const R& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error().message;
}

// A namespace directory holding a regular file "plain" and a regular file
// named "default"; removed at the end.
class FakeNetNsDir {
 public:
  FakeNetNsDir() {
    std::string pattern = (fs::temp_directory_path() / "tc-conn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      std::ofstream(path_ / "plain") << "not a namespace";
      std::ofstream(path_ / "default") << "never opened";
    }
  }
  ~FakeNetNsDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(ConnectionTest, NamespaceErrorsAreWrappedAsTheCallerExpects) {
  FakeNetNsDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetlinkKernel kernel(dir.path());
  const struct {
    const char* name;
    std::string ns;
    std::string error;
  } cases[] = {
      {"missing file", "gone",
       "failed to open netns: open " + dir.path() + "/gone: No such file or directory"},
      {"no network namespace: the socket's error unwrapped", "plain", "setns: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(kernel.Connect(c.ns)), c.error);
  }
}

TEST(ConnectionTest, DefaultIsTheProgramsOwnNamespaceReadOverOneConnection) {
  FakeNetNsDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetlinkKernel kernel(dir.path());
  auto connection = kernel.Connect("default");
  ASSERT_TRUE(connection) << connection.error().message;
  NamespaceConnection& reads = *connection.value();
  auto links = reads.ListLinks();
  ASSERT_TRUE(links) << links.error().message;
  const auto loopback = std::find_if(links.value().begin(), links.value().end(),
                                     [](const LinkEntry& l) { return l.name == "lo"; });
  ASSERT_NE(loopback, links.value().end());
  EXPECT_NE(loopback->flags & IFF_LOOPBACK, 0U);
  EXPECT_EQ(loopback->index, if_nametoindex("lo"));

  // Every read of the namespace, one after another on the same connection.
  for (int round = 0; round < 2; ++round) {
    auto qdiscs = reads.DumpQdiscs();
    ASSERT_TRUE(qdiscs) << qdiscs.error().message;
    for (const auto& link : links.value()) {
      auto classes = reads.DumpClasses(link.index);
      ASSERT_TRUE(classes) << link.name << ": " << classes.error().message;
      for (const auto& object : classes.value()) EXPECT_EQ(object.ifindex, link.index);
    }
    auto again = reads.ListLinks();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again.value().size(), links.value().size());
  }
}

}  // namespace
}  // namespace shaperstat::tc
