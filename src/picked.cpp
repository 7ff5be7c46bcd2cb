/*
 * Converts between UTF-16 and UTF-8 and turns the pickers' raw results into path lists. nextUTF8
 * and putUTF8 decode and encode one code point each, and the three converters share them. Each
 * converter replaces what can't be text with U+FFFD instead of failing. splitPicked reads the
 * native dialog's zero-separated buffer and joins folder and names through joinPicked. pickedLines
 * and pickedFolder read the helper dialogs' output.
 */
#include "picked.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes the one- to four-byte form chosen by range. Callers pass only values up to U+10FFFF that
// aren't surrogates, since both decoders replace those first.
void putUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the code point at s[i], advancing i; an invalid byte yields U+FFFD and advances by one.
char32_t nextUTF8(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t c = 0, min = 0;
  // The lead byte fixes both the sequence length and the smallest value that length may encode. A
  // stray continuation byte, or a lead of 0xF8 or above, is replaced at once.
  if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text is replaced and only its lead is skipped, so each
  // left-over continuation byte becomes its own U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // overlong forms, surrogates and values past U+10FFFF are not text
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    // For example, C0 80 decodes to 0, which is below the two-byte minimum 0x80. That gives U+FFFD
    // for C0, then another for the lone 80.
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string joinPicked(const std::string& folder, const std::string& name) {
  // the folder's own separator, so both "C:\dir" and "/home/dir" come out whole
  char sep = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos ? '\\' : '/';
  // A folder that already ends in a separator, such as the drive root "C:\", is joined directly,
  // giving "C:\a.txt".
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + sep + name;
}

}  // namespace

std::string utf16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate followed by a low one is combined, and both units are consumed. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    putUTF8(out, c);
  }
  return out;
}

std::u16string utf8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = nextUTF8(s, i);
    // Values above U+FFFF split back into a pair: 0x1F600 - 0x10000 = 0xF600 gives D83D and DE00.
    // nextUTF8 never returns surrogates, so the other branch never emits an unpaired one.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) putUTF8(out, nextUTF8(s, i));
  return out;
}

std::vector<std::string> splitPicked(std::u16string_view buf) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != 0) continue;
    // An empty string ends the list, so the rest of a zero-filled buffer is ignored. Text after
    // the last zero is never pushed.
    if (i == start) break;
    parts.push_back(utf16ToUTF8(buf.substr(start, i - start)));
    start = i + 1;
  }
  // A single string is already a full path. With more, the first string is the folder: "C:\dir",
  // "a.txt" and "b.txt" give C:\dir\a.txt and C:\dir\b.txt.
  if (parts.size() < 2) return parts;
  std::vector<std::string> paths;
  for (size_t i = 1; i < parts.size(); ++i) paths.push_back(joinPicked(parts[0], parts[i]));
  return paths;
}

std::vector<std::string> pickedLines(std::string_view out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= bound lets a last line without a newline through: "a\r\n\r\n b " gives "a" and "b".
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string line;
    for (char c : out.substr(start, end - start))
      if (c != '\r') line += c;
    std::string_view t = trim(line);
    if (!t.empty()) lines.emplace_back(t);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> pickedFolder(std::string_view out) {
  std::string_view t = trim(out);
  if (t.empty()) return {};
  return {std::string(t)};
}
