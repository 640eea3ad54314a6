/*
 * Table checks for lexical path cleaning and for Join, which skips empty parts, cleans the result
 * and gives an empty string when all parts are empty.
 */
#include "lib/base/path.h"

#include <gtest/gtest.h>

namespace vellmoor::path {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},        {"a//b/", "a/b"},        {"cfg//dir/", "cfg/dir"},
      {"/a/./b", "/a/b"}, {"/a/../c", "/c"}, {"/../x", "/x"},         {"../x", "../x"},
      {"a/../..", ".."},  {"a/..", "."},     {"/home/u/", "/home/u"}, {"./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(Join({"/root", "Archive/2024", "cur"}), "/root/Archive/2024/cur");
  EXPECT_EQ(Join({"/root", "", "/a//b/"}), "/root/a/b");
  EXPECT_EQ(Join({"/home/u/", ""}), "/home/u");
  EXPECT_EQ(Join({"", ""}), "");
  // Cleaning after joining lets the two .. steps climb above the first part, here up to the root.
  EXPECT_EQ(Join({"/root", "a/../../x"}), "/x");
  EXPECT_EQ(Base("/a/b/c"), "c");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
}

}  // namespace
}  // namespace vellmoor::path
