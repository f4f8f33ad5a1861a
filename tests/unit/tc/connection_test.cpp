// Opening connections by namespace name; none of these needs privileges.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tc/netlink_kernel.hpp"
#include "tc/tc.hpp"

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
  const std::string missing =
      "failed to open netns: open " + dir.path() + "/gone: No such file or directory";
  const std::string plain = "setns: Invalid argument";
  NetlinkKernel kernel(dir.path());
  const uint32_t one[] = {1};
  struct {
    const char* name;
    std::function<std::optional<std::string>()> call;
    std::string error;
  } cases[] = {
      {"qdiscs, missing file", [&] { return ErrorOf(kernel.DumpQdiscs("gone")); }, missing},
      {"classes, missing file", [&] { return ErrorOf(kernel.DumpClasses("gone", one)); }, missing},
      {"links, missing file", [&] { return ErrorOf(kernel.ListLinks("gone")); }, missing},
      {"qdiscs, no network namespace", [&] { return ErrorOf(kernel.DumpQdiscs("plain")); },
       "failed to open TC connection: " + plain},
      {"classes, no network namespace", [&] { return ErrorOf(kernel.DumpClasses("plain", one)); },
       "failed to open TC connection: " + plain},
      {"links, no network namespace: the route client's error unwrapped",
       [&] { return ErrorOf(kernel.ListLinks("plain")); }, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.error);
  }
}

TEST(ConnectionTest, DefaultIsTheProgramsOwnNamespaceAndNeverAFile) {
  FakeNetNsDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetlinkKernel kernel(dir.path());
  auto links = kernel.ListLinks("default");
  ASSERT_TRUE(links) << links.error().message;
  const auto loopback = std::find_if(links.value().begin(), links.value().end(),
                                     [](const LinkEntry& l) { return l.name == "lo"; });
  ASSERT_NE(loopback, links.value().end());
  EXPECT_NE(loopback->flags & IFF_LOOPBACK, 0U);
  EXPECT_EQ(loopback->index, if_nametoindex("lo"));

  for (const auto& link : DropLoopback(links.value())) {
    EXPECT_NE(link.name, "lo");
    EXPECT_EQ(link.flags & IFF_LOOPBACK, 0U) << link.name;
  }

  auto qdiscs = kernel.DumpQdiscs("default");
  ASSERT_TRUE(qdiscs) << qdiscs.error().message;
  for (const auto& qdisc : KeepInterface(qdiscs.value(), loopback->index)) {
    EXPECT_EQ(qdisc.ifindex, loopback->index);
  }
}

}  // namespace
}  // namespace shaperstat::tc
