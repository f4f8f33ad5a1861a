/*
 * Drives a size- and age-limited log file through writes and checks what ends up on disk. The
 * tests prepare files in a temporary directory, build a rotator on the live path, write short
 * lines and compare the live file with its numbered predecessors. Rotation happens inside a write,
 * before the new line goes in, so each scenario is set up by choosing limits and existing files.
 * The later tests make a step of the rotation fail and check both the error text and how the
 * following writes recover.
 */
#include "log/file_rotator.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "test_support.hpp"

namespace shaperstat::log {
namespace {

using namespace std::chrono_literals;
using testing::PermissionBits;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Hands over exactly the bytes of the line, with no terminator added, so the line ends in the
// tests count towards the size limit.
Result<std::size_t> WriteLine(FileRotator& rotator, std::string_view line) {
  return rotator.Write(std::span<const char>(line.data(), line.size()));
}

class FileRotatorTest : public ::testing::Test {
 protected:
  fs::path Live() const { return dir_.path() / "shaperstat.log"; }
  fs::path Numbered(int number) const {
    return dir_.path() / ("shaperstat.log." + std::to_string(number));
  }
  // A set makes the comparison independent of directory order and also exposes files that should
  // not be there.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // A failed assertion here leaves only this helper, not the calling test, which goes on to its
  // own checks.
  void WriteAll(FileRotator& rotator, const std::vector<std::string>& lines) {
    for (const auto& line : lines) ASSERT_TRUE(WriteLine(rotator, line)) << line;
  }

  TempDir dir_;
};

TEST_F(FileRotatorTest, FirstWriteMakesDirectoryAndFileUnderTheUmask) {
  // The mask is set before the rotator exists because construction already makes the directories.
  // With 027, 0777 becomes 0750 for directories and 0666 becomes 0640 for the file.
  testing::ScopedUmask mask(027);
  fs::path directory = dir_.path() / "var" / "log";
  auto rotator = NewFileRotator((directory / "x.log").string(), 100, 1h);
  ASSERT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(PermissionBits(dir_.path() / "var"), 0750u);
  EXPECT_EQ(PermissionBits(directory), 0750u);
  EXPECT_FALSE(fs::exists(directory / "x.log")) << "no file before the first write";

  auto written = WriteLine(*rotator, "first\n");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written.value(), 6u);
  EXPECT_EQ(ReadFile(directory / "x.log"), "first\n");
  EXPECT_EQ(PermissionBits(directory / "x.log"), 0640u);
}

// The limit is compared with the length before the write, so a file can end up longer than the
// limit by its last line: here 13 bytes under a limit of 12.
TEST_F(FileRotatorTest, ExistingFileIsAppendedAndItsLengthCounts) {
  WriteFile(Live(), "old line\n");  // 9 bytes
  auto rotator = NewFileRotator(Live().string(), 12, 1h);
  WriteAll(*rotator, {"new\n"});  // 9 <= 12: no rotation, now 13
  EXPECT_EQ(ReadFile(Live()), "old line\nnew\n");
  WriteAll(*rotator, {"next\n"});  // 13 > 12: rotates first
  EXPECT_EQ(ReadFile(Numbered(1)), "old line\nnew\n");
  EXPECT_EQ(ReadFile(Live()), "next\n");
}

TEST_F(FileRotatorTest, StaleExistingFileIsMovedAsideByTheFirstWrite) {
  WriteFile(Live(), "yesterday\n");
  // The two entries are access and modification time, both 7200 seconds back, twice the age limit.
  // The size limit of 1 MiB keeps size from being the cause of the rotation.
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Live().c_str(), two_hours_ago, 0), 0);
  auto rotator = NewFileRotator(Live().string(), 1 << 20, 1h);
  WriteAll(*rotator, {"today\n"});
  EXPECT_EQ(ReadFile(Numbered(1)), "yesterday\n");
  EXPECT_EQ(ReadFile(Live()), "today\n");
}

struct LimitCase {
  const char* name;
  std::int64_t max_size;
  std::chrono::nanoseconds max_age;
  // Contents of the numbered files .1, .2, ... after the lines "1", "2", "3".
  std::vector<std::string> numbered;
};

class EveryWriteRotatesTest : public FileRotatorTest,
                              public ::testing::WithParamInterface<LimitCase> {};

// Entry 0 of the expected list belongs to file .1, the most recently rotated one, hence the added
// 1 in the loop.
TEST_P(EveryWriteRotatesTest, EachFileHoldsAtMostOneLine) {
  auto rotator = NewFileRotator(Live().string(), GetParam().max_size, GetParam().max_age);
  WriteAll(*rotator, {"1\n", "2\n", "3\n"});
  EXPECT_EQ(ReadFile(Live()), "3\n");
  const auto& numbered = GetParam().numbered;
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    EXPECT_EQ(ReadFile(Numbered(static_cast<int>(i) + 1)), numbered[i]) << i + 1;
  }
  // The number after the last expected one must be absent: with two entries, .3 may not exist.
  EXPECT_FALSE(fs::exists(Numbered(static_cast<int>(numbered.size()) + 1)));
}

// A size limit of 0 lets the first line into the new file; an age limit of 0
// has passed already when the first write checks it, so the freshly created
// empty file is moved aside too.
INSTANTIATE_TEST_SUITE_P(
    Limits, EveryWriteRotatesTest,
    ::testing::Values(LimitCase{"SizeZero", 0, std::chrono::hours(1), {"2\n", "1\n"}},
                      LimitCase{"AgeZero", 1 << 20, 0ns, {"2\n", "1\n", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileRotatorTest, KeepsFourNumberedFilesNewestFirst) {
  auto rotator = NewFileRotator(Live().string(), 0, 1h);
  WriteAll(*rotator, {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "7\n"});  // six rotations
  EXPECT_EQ(Listing(),
            (std::set<std::string>{"shaperstat.log", "shaperstat.log.1", "shaperstat.log.2",
                                   "shaperstat.log.3", "shaperstat.log.4"}));
  EXPECT_EQ(ReadFile(Live()), "7\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "6\n");
  EXPECT_EQ(ReadFile(Numbered(4)), "3\n");
}

// Each existing file moves up by one and a missing one is passed over: .1 becomes .2, .3 becomes
// .4, and the gap moves from .2 to .3.
TEST_F(FileRotatorTest, GapsAreShiftedAlong) {
  WriteFile(Live(), "live\n");
  WriteFile(Numbered(1), "one\n");
  WriteFile(Numbered(3), "three\n");
  auto rotator = NewFileRotator(Live().string(), 0, 1h);
  WriteAll(*rotator, {"new\n"});
  EXPECT_EQ(Listing(), (std::set<std::string>{"shaperstat.log", "shaperstat.log.1",
                                              "shaperstat.log.2", "shaperstat.log.4"}));
  EXPECT_EQ(ReadFile(Live()), "new\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "live\n");
  EXPECT_EQ(ReadFile(Numbered(2)), "one\n");
  EXPECT_EQ(ReadFile(Numbered(4)), "three\n");
}

TEST_F(FileRotatorTest, RemovedLiveFileKeepsTheHandleUntilTheRotationFails) {
  auto rotator = NewFileRotator(Live().string(), 10, 1h);
  WriteAll(*rotator, {"aaaa\n"});
  // A second name keeps the removed file's contents observable.
  fs::path observer = dir_.path() / "observer";
  ASSERT_EQ(::link(Live().c_str(), observer.c_str()), 0);
  ASSERT_EQ(::unlink(Live().c_str()), 0);

  WriteAll(*rotator, {"bbbb\n", "cccc\n"});  // 5, then 10: not above the limit yet
  EXPECT_EQ(ReadFile(observer), "aaaa\nbbbb\ncccc\n");
  EXPECT_FALSE(fs::exists(Live()));

  auto failed = WriteLine(*rotator, "dddd\n");  // 15 > 10: the rename of the live file fails
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("rename " + Live().string() + " "));
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("no such file or directory"));

  // The line that met the failed rotation is lost: it shows up neither in the new live file nor
  // behind the second name. No .1 exists either, as there was nothing to rename.
  WriteAll(*rotator, {"eeee\n"});  // the next write starts a new live file
  EXPECT_EQ(ReadFile(Live()), "eeee\n");
  EXPECT_EQ(ReadFile(observer), "aaaa\nbbbb\ncccc\n");
  EXPECT_FALSE(fs::exists(Numbered(1)));
}

TEST_F(FileRotatorTest, FailedRotationIsRetriedByLaterWrites) {
  WriteFile(Live(), "full\n");
  WriteFile(Numbered(1), "one\n");
  WriteFile(Numbered(2), "two\n");
  WriteFile(Numbered(3), "three\n");
  // A non-empty directory in the place of the oldest file cannot be deleted.
  fs::create_directories(Numbered(4) / "blocker");
  auto rotator = NewFileRotator(Live().string(), 0, 1h);

  // Two attempts show that the failure repeats instead of being remembered as done, and that the
  // live file keeps its contents meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = WriteLine(*rotator, "lost\n");
    ASSERT_FALSE(failed) << attempt;
    EXPECT_THAT(failed.error().message, ::testing::StartsWith("remove " + Numbered(4).string()));
  }
  EXPECT_EQ(ReadFile(Live()), "full\n");

  // With the obstacle gone, the next write completes the rotation. Finding the old .3 in .4 and
  // the old live file in .1 shows that the files moved by one place in total, so the failed
  // attempts shifted nothing.
  fs::remove_all(Numbered(4));
  WriteAll(*rotator, {"kept\n"});
  EXPECT_EQ(ReadFile(Live()), "kept\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "full\n");
  EXPECT_EQ(ReadFile(Numbered(4)), "three\n");
}

// A regular file stands where a directory is needed. Construction still returns a rotator, and the
// problem surfaces as the error of each write.
TEST_F(FileRotatorTest, ImpossibleDirectoryFailsEveryWrite) {
  WriteFile(dir_.path() / "plain", "a regular file\n");
  fs::path path = dir_.path() / "plain" / "sub" / "x.log";
  auto rotator = NewFileRotator(path.string(), 100, 1h);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = WriteLine(*rotator, "line\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "stat " + path.string() + ": not a directory");
  }
}

}  // namespace
}  // namespace shaperstat::log
