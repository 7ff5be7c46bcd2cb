#include "base/names.h"

#include "platform/files.h"
#include "platform/fspath.h"
#include "platform/utf8.h"

#include <regex>
#include <string_view>
#include <utility>

namespace kivo {

namespace {

// Compiled once at start-up and only read afterwards; std::regex matching is safe to share.
const std::regex forbiddenChars(std::string("[<>:\"|?*\\x00-\\x1f/\\\\]"));

constexpr size_t kMaxCodePoints = 200;
// Linux refuses names over 255 bytes; the margin leaves room for the " (n)" that unique adds.
constexpr size_t kMaxBytes = 240;
constexpr int kUniqueTries = 10000;

// Characters that change how a name is shown without being seen: the bidirectional controls,
// with which "\u202Etxt.exe" shows as "exe.txt", and the other format characters (Unicode's
// category Cf), apart from the zero-width joiner and non-joiner, which Persian, the Indic scripts
// and emoji sequences need and which reorder nothing.
constexpr std::pair<char32_t, char32_t> kFormatControls[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},   {0x200E, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isHiddenControl(char32_t c) {
  if (c == 0x7F) return true;  // DEL
  for (auto [from, to] : kFormatControls) {
    if (c >= from && c <= to) return true;
  }
  return false;
}

// s is valid UTF-8 here.
std::string replaceHiddenControls(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = nextUTF8(s, i);
    if (isHiddenControl(c)) {
      out += '_';
    } else {
      out.append(s, at, i - at);
    }
  }
  return out;
}

size_t seqLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += seqLen(s, i)) ++n;
  return n;
}

// The byte length of the longest prefix of s within both limits.
size_t prefixWithin(std::string_view s, size_t maxCodePoints, size_t maxBytes) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < maxCodePoints) {
    size_t len = seqLen(s, i);
    if (i + len > maxBytes) break;
    i += len;
    ++n;
  }
  return i;
}

void trimTrailingDotsAndBlanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Windows opens a device instead of a file when the part of a name before its first dot, with
// trailing blanks dropped, is a device's name, in any case: "con .txt" and "Com¹.log" are consoles
// and ports there. The same names are refused on Linux, so that what is received stays a file
// wherever it is copied.
bool isReserved(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base.size() > 7) return false;
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (base == device) return true;
  if (base.size() < 4 || (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)) return false;
  std::string_view port = std::string_view(base).substr(3);
  // COM0-9 and LPT0-9, and the superscript one, two and three that Windows reads as digits there
  return (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\xC2\xB9" || port == "\xC2\xB2" ||
         port == "\xC2\xB3";
}

bool fits(std::string_view s) { return s.size() <= kMaxBytes && codePoints(s) <= kMaxCodePoints; }

// Cuts an over-long name, keeping its extension whenever some of the stem can stay in front of
// it; otherwise the name is cut as a whole.
std::string cutToLimit(const std::string& name) {
  if (fits(name)) return name;
  std::string_view ext = extensionOf(name);
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  size_t extCP = codePoints(ext);
  std::string out;
  size_t keep = 0;
  if (extCP < kMaxCodePoints && ext.size() < kMaxBytes)
    keep = prefixWithin(stem, kMaxCodePoints - extCP, kMaxBytes - ext.size());
  if (keep > 0) {
    out = std::string(stem.substr(0, keep));
    out += ext;
  } else {
    out = name.substr(0, prefixWithin(name, kMaxCodePoints, kMaxBytes));
    trimTrailingDotsAndBlanks(out);
    if (out.empty()) out = "file";
  }
  // A cut can leave a device name such as "con.x" behind; the "_" in front then stays through
  // the second cut, so this ends.
  if (isReserved(out)) return cutToLimit("_" + out);
  return out;
}

}  // namespace

std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return path.substr(dot);
}

std::string safeName(std::string_view text) {
  std::string s = slashed(std::string(text));
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  s = validUTF8(s);
  s = std::regex_replace(s, forbiddenChars, "_");
  s = replaceHiddenControls(s);
  s = std::string(trimSpace(s));
  size_t dots = s.find_first_not_of('.');
  s.erase(0, dots == std::string::npos ? s.size() : dots);
  trimTrailingDotsAndBlanks(s);
  if (s.empty()) s = "file";
  if (isReserved(s)) s = "_" + s;
  return cutToLimit(s);
}

std::string freePath(const std::string& path) {
  // Links are not followed: a dangling link is still an entry, and a rename onto it would replace it.
  if (statPath(path, false, nullptr) == pathState::absent) return path;
  std::string_view ext = extensionOf(path);
  std::string stem = path.substr(0, path.size() - ext.size());
  for (int n = 1; n <= kUniqueTries; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + std::string(ext);
    if (statPath(candidate, false, nullptr) == pathState::absent) return candidate;
  }
  return {};
}

}  // namespace kivo
