#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tc/netns.hpp"

namespace shaperstat::tc {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tc-netns-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sends the process logger's lines into a string at debug level while alive.
class LogCapture {
 public:
  LogCapture()
      : previous_(spdlog::default_logger()),
        logger_(std::make_shared<spdlog::logger>(
            "capture", std::make_shared<spdlog::sinks::ostream_sink_st>(lines_))) {
    logger_->set_pattern("%v");
    logger_->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

struct ListCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<std::string> expected;
  std::vector<std::string> log_lines;
};

TEST(GetNetNameSpaceListTest, ListsSortedEntriesThenDefault) {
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
    ASSERT_FALSE(dir.path().empty());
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
      EXPECT_NE(log.text().find(line + "\n"), std::string::npos) << log.text();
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
  EXPECT_EQ(log.text(), "get netns list failed: open " + missing + ": No such file or directory\n");
}

TEST(GetNetNameSpaceListTest, UnreadableDirectoryIsAnError) {
  TempDir dir;
  const std::string not_a_dir = (dir.path() / "file").string();
  std::ofstream(not_a_dir).put('x');
  LogCapture log;
  auto names = GetNetNameSpaceList(not_a_dir);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message, "open " + not_a_dir + ": Not a directory");
  EXPECT_EQ(log.text(), "get netns list failed: " + names.error().message + "\n");
}

}  // namespace
}  // namespace shaperstat::tc
