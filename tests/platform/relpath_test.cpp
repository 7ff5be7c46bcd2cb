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

namespace {

TEST(pathWithin, folderItselfAndBelowOnly) {
  struct {
    const char *path, *folder;
    char sep;
    bool caseless, want;
  } cases[] = {
      {"/data/Photos", "/data", '/', false, true},
      {"/data", "/data", '/', false, true},
      {"/data/", "/data/", '/', false, true},
      {"/database/x", "/data", '/', false, false},
      {"/dat", "/data", '/', false, false},
      {"/Data/x", "/data", '/', false, false},
      {"/x", "/", '/', false, true},
      {"C:/Users/Me/Kivo/a", "c:/users/me/kivo", '/', true, true},
      {"C:/Users/Me/KivoX/a", "c:/users/me/kivo", '/', true, false},
      {"C:/Users/Me/Kivo", "C:/Users/Me/Kivo/", '/', true, true},
  };
  for (auto& c : cases) EXPECT_EQ(pathWithin(c.path, c.folder, c.sep, c.caseless), c.want) << c.path << " in " << c.folder;
}

// The Windows walk below a folder asks this of every handle: a reparse point (link, junction) is
// never entered, except the first part where the caller lets a link lead inside; folders on the
// way, a file at the end.
TEST(judgePart, linksAreNeverEnteredBelowTheFirstPart) {
  struct {
    bool reparse, first, firstLinkInside, last, dir;
    partVerdict want;
  } cases[] = {
      {false, true, false, false, true, partVerdict::enter},
      {false, false, false, true, false, partVerdict::enter},
      {true, false, true, false, true, partVerdict::refuse},
      {true, false, false, true, false, partVerdict::refuse},
      {true, true, false, false, true, partVerdict::refuse},
      {true, true, true, false, true, partVerdict::checkTarget},
      {true, true, true, true, false, partVerdict::checkTarget},
      {false, false, false, true, true, partVerdict::refuse},
      {false, false, false, false, false, partVerdict::refuse},
  };
  for (auto& c : cases)
    EXPECT_EQ(judgePart(c.reparse, c.first, c.firstLinkInside, c.last, c.dir), c.want)
        << c.reparse << c.first << c.firstLinkInside << c.last << c.dir;
}

}  // namespace
