/*
 * Turns text with SGR colour escapes into runs of one colour each, for consoles that colour by
 * attribute. styledRuns scans the text and applies each colour code to a current foreground and
 * background. It starts a new run only when the colours in force change. consoleAttribute then
 * maps a run's colour numbers to the console's bit order and falls back to a base attribute where
 * the run keeps the console's own colours.
 */
#include "platform/textstyle.h"

namespace kivo {

namespace {

// ECMA-48 numbers its colours red = 1, green = 2, blue = 4; a console attribute has blue in its
// lowest bit and red in the third.
uint16_t consoleBits(int colour) {
  // Red and blue swap places while green and the bright bit stay, so colour 1 gives 4 and colour 9
  // gives 12.
  uint16_t bits = 0;
  if (colour & 1) bits |= 4;
  if (colour & 2) bits |= 2;
  if (colour & 4) bits |= 1;
  if (colour & 8) bits |= 8;
  return bits;
}

void apply(int code, int* fg, int* bg) {
  // Codes outside these ranges, such as 1 for bold, leave both colours as they are.
  if (code == 0) *fg = *bg = -1;
  else if (code >= 30 && code <= 37) *fg = code - 30;
  else if (code >= 90 && code <= 97) *fg = code - 90 + 8;
  else if (code == 39) *fg = -1;
  else if (code >= 40 && code <= 47) *bg = code - 40;
  else if (code >= 100 && code <= 107) *bg = code - 100 + 8;
  else if (code == 49) *bg = -1;
}

}  // namespace

std::vector<styledRun> styledRuns(std::string_view text) {
  std::vector<styledRun> out;
  int fg = -1, bg = -1;
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    // Text under unchanged colours joins the current run, so an escape that changes nothing splits
    // no run.
    if (out.empty() || out.back().fg != fg || out.back().bg != bg) out.push_back({"", fg, bg});
    out.back().text.append(piece);
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t esc = text.find("\033[", at);
    add(text.substr(at, esc == std::string_view::npos ? std::string_view::npos : esc - at));
    if (esc == std::string_view::npos) break;
    // parameters and intermediates up to the final byte (0x40-0x7e)
    size_t end = esc + 2;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) < 0x40 || static_cast<unsigned char>(text[end]) > 0x7e))
      ++end;
    if (end >= text.size()) break;  // cut short: nothing of it shows
    // Only sequences ending in 'm' change colours; every other sequence is dropped.
    if (text[end] == 'm') {
      std::string_view params = text.substr(esc + 2, end - esc - 2);
      int code = 0;
      bool valid = true;
      // Going one past the end ends the last parameter like a ';', so "\033[;31m" resets and then
      // sets red. A parameter with a non-digit, or one that passes 999 with digits still to come,
      // is ignored.
      for (size_t i = 0; i <= params.size(); ++i) {
        if (i == params.size() || params[i] == ';') {
          if (valid) apply(code, &fg, &bg);
          code = 0;
          valid = true;
        } else if (params[i] >= '0' && params[i] <= '9' && code < 1000) {
          code = code * 10 + (params[i] - '0');
        } else {
          valid = false;
        }
      }
    }
    at = end + 1;
  }
  return out;
}

uint16_t consoleAttribute(const styledRun& run, uint16_t base) {
  // Bits above the low byte of base are kept; fg 2 with no bg over base 0x0007 gives 0x0002.
  uint16_t fg = run.fg < 0 ? (base & 0x0f) : consoleBits(run.fg);
  uint16_t bg = run.bg < 0 ? (base & 0xf0) : static_cast<uint16_t>(consoleBits(run.bg) << 4);
  return static_cast<uint16_t>((base & 0xff00) | bg | fg);
}

}  // namespace kivo
