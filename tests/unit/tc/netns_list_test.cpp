/*
 * Checks the namespace list built from a directory's entries, with temporary directories in place
 * of the system's own. The names must come out sorted, with "default" appended after them. A
 * missing directory still gives that one name, while a path that can't be read as a directory is
 * an error, and the debug log is checked along with the results.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tc/netns.hpp"

namespace shaperstat::tc {
namespace {

namespace fs = std::filesystem;

using shaperstat::testing::LogCapture;
using shaperstat::testing::TempDir;

struct ListCase {
  const char* name;
  // Plain files and subdirectories are created separately but count alike as entries.
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<std::string> expected;
  // Lines expected in the log at debug level; when empty, the log is not checked.
  std::vector<std::string> log_lines;
};

TEST(GetNetNameSpaceListTest, ListsSortedEntriesThenDefault) {
  // Sorting goes by byte value: "B" (0x42) comes before "a" (0x61), and "a" before "a-1" because a
  // prefix sorts first. An entry that is itself called "default" stays in its sorted place, and
  // the name is still appended.
  const ListCase cases[] = {
      {"empty", {}, {}, {"default"}, {"get netns list: []", "add default netns"}},
      {"sorted",
       {"gamma", "alpha"},
       {"beta"},
       {"alpha", "beta", "gamma", "default"},
       {"get netns list: [alpha beta gamma]", "add default netns"}},
      {"byte order", {"b", "B", "a-1", "a"}, {}, {"B", "a", "a-1", "b", "default"}, {}},
      {"entry named default", {"default", "x"}, {}, {"default", "x", "default"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& file : c.files) {
      std::ofstream(dir.path() / file).put('x');
    }
    for (const auto& sub : c.dirs) {
      fs::create_directory(dir.path() / sub);
    }
    LogCapture log;
    auto names = GetNetNameSpaceList(dir.path().string());
    ASSERT_TRUE(names) << names.error().message;
    EXPECT_EQ(names.value(), c.expected);
    for (const auto& line : c.log_lines) {
      EXPECT_NE(log.Text().find("debug: " + line + "\n"), std::string::npos) << log.Text();
    }
  }
}

TEST(GetNetNameSpaceListTest, MissingDirectoryMeansDefaultAlone) {
  TempDir dir;
  const std::string missing = (dir.path() / "netns").string();
  LogCapture log;
  auto names = GetNetNameSpaceList(missing);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(names.value(), std::vector<std::string>{"default"});
  EXPECT_EQ(log.Text(),
            "debug: get netns list failed: open " + missing + ": No such file or directory\n");
}

TEST(GetNetNameSpaceListTest, UnreadableDirectoryIsAnError) {
  TempDir dir;
  // A regular file fails to open as a directory even for root, whom permission bits would not
  // stop.
  const std::string not_a_dir = (dir.path() / "file").string();
  std::ofstream(not_a_dir).put('x');
  LogCapture log;
  auto names = GetNetNameSpaceList(not_a_dir);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message, "open " + not_a_dir + ": Not a directory");
  EXPECT_EQ(log.Text(), "debug: get netns list failed: " + names.error().message + "\n");
}

}  // namespace
}  // namespace shaperstat::tc
