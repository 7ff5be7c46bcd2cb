// The change watch on a folder: what every twin must report, and what it must not.
#include "platform/files.h"
#include "platform/fspath.h"
#include "platform/watch.h"
#include "testutil.h"

#include <chrono>
#include <filesystem>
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

}  // namespace
