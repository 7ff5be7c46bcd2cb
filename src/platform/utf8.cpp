/*
 * Decodes and encodes UTF-8 by hand. nextUTF8 is the one decoder, and isValidUTF8, validUTF8 and
 * utf8ToUTF16 all step through a text with it. A bad byte always costs exactly one byte and yields
 * U+FFFD, so no input can stall or cut a text short. putUTF8 writes code points back out. Trimming
 * matches the encoded forms of space characters at each end directly instead of decoding them.
 */
#include "platform/utf8.h"

namespace kivo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// The length follows the code point's range: U+00E9 gives C3 A9.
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

char32_t nextUTF8(std::string_view s, size_t& i) {
  // The caller must keep i below s.size(), since s[i] is read unchecked.
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t c = 0, min = 0;
  // The lead byte fixes the length and the smallest value that length may carry; leads 0x80 to
  // 0xBF and 0xF8 to 0xFF fall through as invalid.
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
  // A sequence running past the end costs one byte, so each remaining byte is tried again as a
  // lead.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cb = static_cast<unsigned char>(s[i + k]);
    // Only the lead is consumed, so the offending byte starts the next decode: E2 41 gives U+FFFD
    // and then 'A'.
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // overlong forms, surrogates and values past U+10FFFF are not text
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    // C0 80, for example, builds 0, which is below the two-byte minimum 0x80.
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = nextUTF8(s, i);
    // a U+FFFD that was really there takes three bytes; a replaced byte advances by one
    if (c == kReplacement && i - at == 1) return false;
  }
  return true;
}

std::string utf16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate combines only with a following low one: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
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
    // 0x1F600 less 0x10000 is 0xF600; its high ten bits 0x3D and low ten bits 0x200 give D83D
    // DE00.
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
  // Each invalid byte yields its own U+FFFD, because nextUTF8 moves one byte on failure.
  for (size_t i = 0; i < s.size();) putUTF8(out, nextUTF8(s, i));
  return out;
}

namespace {

// Unicode white space in UTF-8. Matching encoded forms needs no decoding, so stray bytes elsewhere
// in the text cannot be misread.
const std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Returns the byte length of the matched form, so trimSpace strips whole sequences and never part
// of one.
size_t leadingSpace(std::string_view s) {
  for (auto sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (auto sp : kSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

// Strips one whole form at a time from each end until none matches; a stray 0xA0 without its C2
// stays as text.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  // Only bytes A to Z are folded, so the bytes of multibyte letters must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kivo
