#include "collectors/class_read_ahead.hpp"

#include <gtest/gtest.h>

#include "fake_kernel.hpp"

namespace shaperstat::collectors {
namespace {

using testing::FakeKernel;
using testing::FakeNamespace;
using testing::Object;

TEST(ClassReadAhead, GivesBackWhatWasStartedReadOnce) {
  FakeKernel kernel;
  FakeNamespace a;
  a.classes[5] = {Object(5, "htb", 0x10001, 0x10000)};
  a.class_errors[6] = "no such device";
  kernel.namespaces = {{"ns-a", a}, {"ns-b", FakeNamespace{}}};

  ClassReadAhead read_ahead(kernel);
  EXPECT_FALSE(read_ahead.Take("ns-a")) << "nothing was started";
  read_ahead.Start("ns-a", {5, 6});
  read_ahead.Start("ns-b", {});
  read_ahead.Start("ns-a", {5, 6});  // already started: not read again

  const auto dumps = read_ahead.Take("ns-a");
  ASSERT_TRUE(dumps);
  ASSERT_EQ(dumps->size(), 2u);
  ASSERT_TRUE(dumps->at(5));
  ASSERT_EQ(dumps->at(5).value()->size(), 1u);
  EXPECT_EQ(dumps->at(5).value()->front().handle, 0x10001u);
  ASSERT_FALSE(dumps->at(6));
  EXPECT_EQ(dumps->at(6).error().message, "no such device");
  const auto empty = read_ahead.Take("ns-b");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(kernel.calls.classes,
            (std::map<std::pair<std::string, uint32_t>, int>{{{"ns-a", 5}, 1}, {{"ns-a", 6}, 1}}));
}

}  // namespace
}  // namespace shaperstat::collectors
