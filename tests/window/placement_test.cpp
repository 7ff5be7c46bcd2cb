// Where the window opens on a monitor, and what the view does after a process failed.
#include "window/placement.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(placement, insideTheWorkAreaAtTheMonitorsScale) {
  struct {
    const char* name;
    pxRect work;
    unsigned dpi;
    pxRect want;
  } rows[] = {
      // 980 by 900 at 100 %: the small laptop's work area is 728 high above a 40-pixel taskbar
      {"1366x768 laptop, taskbar at the bottom", {0, 0, 1366, 728}, 96, {193, 0, 1173, 728}},
      {"1920x1080 at 100 %", {0, 0, 1920, 1040}, 96, {470, 70, 1450, 970}},
      {"1920x1080 at 125 %: too high, cut to the work area", {0, 0, 1920, 1040}, 120, {347, 0, 1572, 1040}},
      {"2560x1600 at 150 %", {0, 0, 2560, 1552}, 144, {545, 101, 2015, 1451}},
      {"taskbar at the top", {0, 48, 1366, 768}, 96, {193, 48, 1173, 768}},
      {"taskbar on the left", {62, 0, 1366, 768}, 96, {224, 0, 1204, 768}},
      // a second monitor left of the primary has negative coordinates
      {"monitor left of the primary", {-1920, 0, 0, 1040}, 96, {-1450, 70, -470, 970}},
      {"no DPI known counts as 100 %", {0, 0, 1920, 1040}, 0, {470, 70, 1450, 970}},
      {"a work area smaller than the window in both ways", {100, 100, 700, 500}, 96, {100, 100, 700, 500}},
      {"an empty work area", {0, 0, 0, 0}, 96, {0, 0, 0, 0}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    pxRect got = placeWindow(r.work, r.dpi, 980, 900);
    EXPECT_EQ(got.left, r.want.left);
    EXPECT_EQ(got.top, r.want.top);
    EXPECT_EQ(got.right, r.want.right);
    EXPECT_EQ(got.bottom, r.want.bottom);
    // the title bar stays reachable: never above the work area, never past its bottom
    EXPECT_GE(got.top, r.work.top);
    EXPECT_LE(got.bottom, r.work.bottom);
    EXPECT_GE(got.left, r.work.left);
    EXPECT_LE(got.right, r.work.right);
  }
}

TEST(placement, aFailedProcessBringsThePageBack) {
  EXPECT_EQ(recoveryFor(0), viewRecovery::recreate);
  EXPECT_EQ(recoveryFor(1), viewRecovery::reload);
  EXPECT_EQ(recoveryFor(2), viewRecovery::reload);
  for (int helper : {3, 4, 5, 6, 7, -1}) EXPECT_EQ(recoveryFor(helper), viewRecovery::none) << helper;
}
