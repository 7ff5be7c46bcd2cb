// Text with colour escapes (ECMA-48 SGR: "\033[30;107m" ... "\033[0m") for a console that takes
// its colours as attributes instead: the text in runs of one colour each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct styledRun {
  std::string text;
  int fg = -1;  // colour number 0-15 (8-15 the bright ones); -1: the console's own
  int bg = -1;
  bool operator==(const styledRun&) const = default;
};

// The text without its escapes, in runs. Colour codes are 30-37/90-97 (foreground), 40-47/100-107
// (background), 39 and 49 (back to the console's own) and 0 or none (both back); every other
// control sequence is left out, so that nothing of it shows.
std::vector<styledRun> styledRuns(std::string_view text);

// A run's colours as a console attribute word (blue, green, red and intensity bits, the background
// four bits higher); base gives what the run leaves as the console's own.
uint16_t consoleAttribute(const styledRun& run, uint16_t base);

}  // namespace kivo
