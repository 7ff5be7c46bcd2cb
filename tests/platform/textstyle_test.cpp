// Colour escapes turned into runs for a console that takes colours as attributes.
#include "platform/textstyle.h"

#include "api/nets.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(styledRuns, splitsAtColourCodesAndHidesEveryEscape) {
  struct {
    const char* what;
    std::string text;
    std::vector<styledRun> want;
  } cases[] = {
      {"plain", "hello\n", {{"hello\n", -1, -1}}},
      {"the drawing's own", "a\033[30;107m\xe2\x96\x80 \033[0m\nb", {{"a", -1, -1}, {"\xe2\x96\x80 ", 0, 15}, {"\nb", -1, -1}}},
      {"one at a time, then back one by one", "\033[31mr\033[44mrb\033[39mb\033[49mn",
       {{"r", 1, -1}, {"rb", 1, 4}, {"b", -1, 4}, {"n", -1, -1}}},
      {"bright", "\033[92;100mx", {{"x", 10, 8}}},
      {"an empty reset", "\033[33mx\033[my", {{"x", 3, -1}, {"y", -1, -1}}},
      {"bold and others are left out", "\033[1;4;35mx", {{"x", 5, -1}}},
      {"other sequences show nothing", "a\033[2Jb\033[10;5Hc", {{"abc", -1, -1}}},
      {"a sequence cut short", "a\033[30", {{"a", -1, -1}}},
      {"a malformed code is skipped, the rest apply", "\033[3:1;41mx", {{"x", -1, 1}}},
      {"nothing", "", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(styledRuns(c.text), c.want) << c.what;
}

TEST(consoleAttribute, colourNumbersBecomeConsoleBits) {
  constexpr uint16_t kGreyOnBlack = 0x07, kWithGrid = 0x0407;
  struct {
    styledRun run;
    uint16_t base, want;
  } cases[] = {
      {{"", 0, 15}, kGreyOnBlack, 0xF0},  // black on bright white: the drawing
      {{"", 1, -1}, kGreyOnBlack, 0x04},  // red is the console's third bit
      {{"", 4, -1}, kGreyOnBlack, 0x01},  // blue its first
      {{"", 3, 6}, kGreyOnBlack, 0x36},   // yellow on cyan
      {{"", 9, -1}, 0x1F, 0x1C},          // bright red keeps the background
      {{"", -1, -1}, 0x1F, 0x1F},
      {{"", -1, 2}, kWithGrid, 0x0427},  // the flags above the colours stay
  };
  for (auto const& c : cases) EXPECT_EQ(consoleAttribute(c.run, c.base), c.want) << c.run.fg << "/" << c.run.bg;
}

// The terminal's pairing block, as a console without escapes gets it: the code is drawn dark on
// light in full lines of block characters, and the rest is in the console's own colours.
TEST(styledRuns, thePairingDrawingKeepsItsColours) {
  std::vector<netInfo> nets = {{"10.0.0.5", "Wi-Fi", "wifi", "http://10.0.0.5:8765/?k=Ab3-_xYz9QwE"}};
  auto runs = styledRuns(pairingText(nets, "042917", true));
  size_t drawn = 0, width = 0;
  for (auto const& r : runs) {
    if (r.fg == -1 && r.bg == -1) continue;
    EXPECT_EQ(r.fg, 0);
    EXPECT_EQ(r.bg, 15);
    EXPECT_EQ(r.text.find('\n'), std::string::npos) << "a line ends in the console's own colours";
    EXPECT_EQ(r.text.find('\033'), std::string::npos);
    size_t chars = 0;
    for (unsigned char ch : r.text) chars += (ch & 0xC0) != 0x80;
    if (width == 0) width = chars;
    EXPECT_EQ(chars, width) << "every line of the drawing is as wide";
    ++drawn;
  }
  EXPECT_GT(drawn, 10u);
}
