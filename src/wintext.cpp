/*
 * Converts UTF-8 to UTF-16 for Windows, putting U+FFFD for each malformed sequence, and builds
 * command lines that the standard argument parser splits back into the same arguments.
 */
#include "wintext.h"

std::u16string utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF are not text
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    // Only the lead byte is skipped, so the next bytes are read again: "\xe2\x28" gives U+FFFD
    // then "(".
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Example: U+1F4F1 less 0x10000 is 0xF4F1, giving high 0xD800+0x3D = 0xD83D and low
    // 0xDC00+0xF1 = 0xDCF1.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string quoteArg(std::string_view arg) {
  // An empty argument must still be quoted as "" or the parser would drop it.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // backslashes count only before a quote: there each must be doubled, and the quote escaped
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (auto const& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += quoteArg(a);
  }
  return out;
}
