#include "platform/terminal.h"

#include "platform/textstyle.h"
#include "platform/wintext.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace kivo {

namespace {

bool consoleOf(HANDLE out, DWORD* mode) {
  return out && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, mode);
}

// A console takes text as UTF-16, whatever its code page: bytes written to it would be read in
// that code page, which turns the drawing's block characters (and any name outside it) into
// other letters.
void writeWide(HANDLE out, const std::wstring& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min<size_t>(text.size() - at, 8192);
    // never between the two halves of a surrogate pair
    if (at + n < text.size() && n > 1 && text[at + n - 1] >= 0xD800 && text[at + n - 1] <= 0xDBFF) --n;
    DWORD wrote = 0;
    if (!WriteConsoleW(out, text.data() + at, static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) return;
    at += wrote;
  }
}

}  // namespace

bool stdoutIsTerminal() {
  DWORD mode = 0;
  return consoleOf(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

void writeOut(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!consoleOf(out, &mode)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::fflush(stdout);  // what the C runtime still holds comes first
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
      SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    writeWide(out, wide(text));
    return;
  }
  // a console older than Windows 10's escapes takes its colours as attributes
  CONSOLE_SCREEN_BUFFER_INFO info{};
  WORD base = GetConsoleScreenBufferInfo(out, &info) ? info.wAttributes : WORD{7};
  for (const styledRun& r : styledRuns(text)) {
    SetConsoleTextAttribute(out, consoleAttribute(r, base));
    writeWide(out, wide(r.text));
  }
  SetConsoleTextAttribute(out, base);
}

}  // namespace kivo
