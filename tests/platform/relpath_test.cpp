// A relative path taken apart for folders made one by one below a root.
#include "platform/relpath.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(relativeParts, namesInOrderAndNothingThatLeavesOrSkips) {
  using parts = std::vector<std::string>;
  struct {
    const char* rel;
    const char* also;
    bool ok;
    parts want;
  } cases[] = {
      {"a", "", true, {"a"}},
      {"Photos/Trip 2024/day 1", "", true, {"Photos", "Trip 2024", "day 1"}},
      {"", "", true, {}},
      {"a/", "", true, {"a"}},
      {"a//b", "", false, {}},
      {"/a", "", false, {}},
      {"a/./b", "", false, {}},
      {"a/../b", "", false, {}},
      {"..", "", false, {}},
      {"a/.hidden/..b", "", true, {"a", ".hidden", "..b"}},
      {"a\\b/c", "", true, {"a\\b", "c"}},  // a name like any other where "\" is no separator
      {"a\\b/c", "\\", false, {}},
      {"a/b\\..", "\\", false, {}},
  };
  for (auto const& c : cases) {
    parts got = {"left over"};
    EXPECT_EQ(relativeParts(c.rel, c.also, &got), c.ok) << c.rel;
    EXPECT_EQ(got, c.want) << c.rel;
  }
}
