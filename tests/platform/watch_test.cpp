// The change watch on a folder: what every twin must report, and what it must not.
#include "platform/files.h"
#include "platform/fspath.h"
#include "platform/watch.h"
#include "testutil.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using namespace kivo;

namespace {

namespace fs = std::filesystem;

using watchTest = dataDirTest;

// Some systems hand a change over a moment after the call that made it, and one write over in
// pieces: a report is waited for, the rest of that change is let in, and only then is silence
// expected.
bool changedSoon(folderWatch& w) {
  bool seen = waitUntil(std::chrono::seconds(2), [&] { return folderChanged(w); });
  std::this_thread::sleep_for(kWatchDelivery);
  folderChanged(w);
  return seen;
}
bool quiet(folderWatch& w) {
  std::this_thread::sleep_for(kWatchDelivery);
  return !folderChanged(w);
}

TEST_F(watchTest, aWatchReportsVisibleChangesOnly) {
  folderWatchPtr w = watchFolder(dir);
  ASSERT_TRUE(w);
  EXPECT_TRUE(quiet(*w));
  spit(file(".abc.part"), "x");
  EXPECT_TRUE(quiet(*w)) << "the program's own dot-files";
  spit(file("new.txt"), "x");
  EXPECT_TRUE(changedSoon(*w));
  EXPECT_TRUE(quiet(*w)) << "told once";
  spit(file("new.txt"), "longer");
  EXPECT_TRUE(changedSoon(*w));
  EXPECT_TRUE(quiet(*w));
  fs::rename(fsPath(file("new.txt")), fsPath(file(".gone")));
  EXPECT_TRUE(changedSoon(*w)) << "a visible name went away";
  EXPECT_FALSE(watchFolder(file("missing")));
}

TEST_F(watchTest, aWatchHearsItsFolderGo) {
  if (!watchedFolderGoes()) GTEST_SKIP() << "a watched folder stays until its watch lets go here";
  std::string sub = file("sub");
  makeDirs(sub);
  folderWatchPtr s = watchFolder(sub);
  ASSERT_TRUE(s);
  EXPECT_TRUE(quiet(*s));
  ASSERT_TRUE(fs::remove(fsPath(sub)));
  EXPECT_TRUE(changedSoon(*s)) << "the folder itself went";
}

// What a tree's summary can show: the walk leaves out every entry whose name begins with "." and
// everything below one, on both systems' separators.
TEST(visibleChangeTest, aPartBeginningWithADotHidesTheChange) {
  struct {
    const char* rel;
    bool visible;
  } cases[] = {
      {"", true},          {"a.txt", true},         {"sub/a.txt", true},          {"sub\\a.txt", true},
      {".git", false},     {".git/config", false},  {"sub/.cache/x", false},      {"sub\\.cache\\x", false},
      {"sub/.part", false}, {"a/b/c.d", true},      {"a..b/c", true},             {"sub//x", true},
  };
  for (auto const& c : cases) EXPECT_EQ(visibleChange(c.rel), c.visible) << c.rel;
}

bool treeChangedSoon(treeWatch& w) {
  bool seen = waitUntil(std::chrono::seconds(2), [&] { return treeChanged(w); });
  std::this_thread::sleep_for(kWatchDelivery);
  treeChanged(w);
  return seen;
}
bool treeQuiet(treeWatch& w) {
  std::this_thread::sleep_for(kWatchDelivery);
  return !treeChanged(w);
}

// A tree's watch hears visible changes in every folder it was given (on Windows, everything below
// the root), and not the program's or anyone's dot entries.
TEST_F(watchTest, aTreeWatchHearsEveryWatchedFolder) {
  makeDirs(file("root/a/b"));
  treeWatchPtr w = watchTree(file("root"));
  ASSERT_TRUE(w);
  for (const char* d : {"root", "root/a", "root/a/b"}) ASSERT_TRUE(watchTreeFolder(*w, file(d))) << d;
  EXPECT_TRUE(treeQuiet(*w));
  bool deepHeard = subtreeChangesHeard();
  struct {
    const char* what;
    std::function<void()> change;
    bool heard;
    bool deep;
  } steps[] = {
      {"a file deep down", [&] { spit(file("root/a/b/x.jpg"), "x"); }, true, true},
      {"it grows", [&] { spit(file("root/a/b/x.jpg"), "longer"); }, true, true},
      // at the root: on Windows a new entry in a subfolder also changes that subfolder's own time,
      // which is heard (an extra walk, nothing worse)
      {"a dot-file", [&] { spit(file("root/.x.part"), "p"); }, false, false},
      {"a dot-folder and what is in it", [&] { makeDirs(file("root/.git/objects")); }, false, false},
      {"a file at the root", [&] { spit(file("root/y.txt"), "y"); }, true, false},
      {"a file goes", [&] { fs::remove(fsPath(file("root/a/b/x.jpg"))); }, true, true},
  };
  for (auto const& s : steps) {
    s.change();
    if (s.deep && !deepHeard) {
      treeQuiet(*w);  // whatever it tells of that, before the next step
      continue;
    }
    if (s.heard) {
      EXPECT_TRUE(treeChangedSoon(*w)) << s.what;
    } else {
      EXPECT_TRUE(treeQuiet(*w)) << s.what;
    }
  }
  // two trees over the same folders are told alike, and one closing leaves the other hearing
  treeWatchPtr other = watchTree(file("root"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(watchTreeFolder(*other, file("root/a")));
  w.reset();
  spit(file(deepHeard ? "root/a/z" : "root/z"), "z");
  EXPECT_TRUE(treeChangedSoon(*other));
}

}  // namespace
