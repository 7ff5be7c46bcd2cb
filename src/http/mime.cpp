/*
 * Picks a content type for a file or answer, first by the name's extension and otherwise by its
 * first bytes. typeByExtension reads the system types file lazily, once, under typesMu and keeps
 * it in systemTypes until setMimeTypesFile marks it stale, then falls back to kBuiltinTypes.
 * sniffType looks at no more than kSniffBytes: page tags after leading white space, an XML
 * declaration, byte signatures, an MP4 box, and last a scan for bytes text never holds.
 */
#include "http/mime.h"

#include "base/resets.h"
#include "platform/fspath.h"

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace kivo {

namespace {

// Consulted only after the system table, so a system entry for the same extension wins; keys are
// lower case with the leading dot, as typeByExtension builds them.
const std::map<std::string, std::string, std::less<>> kBuiltinTypes = {
    {".apk", "application/vnd.android.package-archive"},
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// One lock covers the path, the loaded flag and the table, so a lookup never reads a table that a
// reload is still filling.
std::mutex typesMu;
std::string typesFile = "/etc/mime.types";          // guarded by typesMu
bool typesLoaded = false;                           // guarded by typesMu
std::map<std::string, std::string, std::less<>> systemTypes;  // guarded by typesMu

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "text/markdown" becomes "text/markdown; charset=utf-8"; "text/html; charset=latin1" keeps its
// own parameter; non-text types pass unchanged.
std::string withCharset(std::string type) {
  if (type.rfind("text/", 0) == 0 && type.find(';') == std::string::npos) type += "; charset=utf-8";
  return type;
}

// Caller holds typesMu. The flag is set before reading, so a missing or unreadable file leaves an
// empty table and is not retried on each lookup until setMimeTypesFile clears the flag.
void loadSystemTypesLocked() {
  typesLoaded = true;
  systemTypes.clear();
  std::ifstream in(fsPath(typesFile));
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // A line whose first word has no slash is skipped whole; "text/plain txt text" maps ".txt" and
    // ".text", and a later line naming the same extension replaces an earlier one.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) {
      std::string key = ".";
      key += lower(ext);
      systemTypes[key] = withCharset(lower(type));
    }
  }
}

// The byte signatures a browser would trust, after the web's content-sniffing rules, less the
// short ones plain prose can start with ("BM", "OTTO"); anything else is text unless it holds
// bytes that no text has.
struct signature {
  std::string_view magic;
  std::string_view mask;  // empty: every byte must match; else 0xff where a byte must match
  std::string_view type;
};

// string_view's pointer constructor would stop at the first zero byte; this operator keeps the
// full length n. Literals are split after a hex escape so a following letter that is a hex digit
// is not read into the escape.
constexpr std::string_view operator""_b(const char* s, size_t n) { return {s, n}; }

const signature kSignatures[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF"_b, "", "text/plain; charset=utf-16be"},
    {"\xFF\xFE"_b, "", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"_b, "", "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"_b, "", "image/x-icon"},
    {"\x00\x00\x02\x00"_b, "", "image/x-icon"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b, "image/webp"},
    {"\x89PNG\r\n\x1A\n"_b, "", "image/png"},
    {"\xFF\xD8\xFF"_b, "", "image/jpeg"},
    {"FORM\x00\x00\x00\x00" "AIFF"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"_b, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"_b, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "audio/wave"},
    {"\x1A\x45\xDF\xA3"_b, "", "video/webm"},
    {"\x00\x01\x00\x00"_b, "", "font/ttf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    {"\x1F\x8B\x08"_b, "", "application/x-gzip"},
    {"PK\x03\x04"_b, "", "application/zip"},
    {"Rar!\x1A\x07\x00"_b, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"_b, "", "application/x-rar-compressed"},
    {"\x00" "asm"_b, "", "application/wasm"},
};

// Tags that open a page, matched without regard to case and ended by a space or ">".
constexpr std::string_view kHTMLTags[] = {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1",
                                          "<div", "<font", "<table", "<a", "<style", "<title", "<b",
                                          "<body", "<br", "<p", "<!--"};

// Each head byte is ANDed with its mask byte before comparing, so where the mask is zero any head
// byte passes provided the magic byte there is zero. A head shorter than the magic never matches.
bool matches(std::string_view head, const signature& s) {
  if (head.size() < s.magic.size()) return false;
  for (size_t i = 0; i < s.magic.size(); ++i) {
    unsigned char m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
    if ((static_cast<unsigned char>(head[i]) & m) != static_cast<unsigned char>(s.magic[i])) return false;
  }
  return true;
}

bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

bool startsWithTag(std::string_view text, std::string_view tag) {
  // One byte past the tag is needed for the space or '>' check: "<p" alone is not a tag, "<P>" is,
  // and "<pre>" is not taken for "<p".
  if (text.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != tag[i]) return false;
  unsigned char end = static_cast<unsigned char>(text[tag.size()]);
  return end == ' ' || end == '>';
}

// An MP4 file opens with an "ftyp" box that names an "mp4" brand.
bool isMP4(std::string_view head) {
  // The size is big-endian and must be a multiple of four that fits in head, so a box longer than
  // the sniffed bytes is not inspected. Example: size 24 checks brands at 8, 16 and 20, skipping
  // 12.
  if (head.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (boxSize % 4 != 0 || head.size() < boxSize || head.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (head.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and 0x1B pass, as do all bytes from 0x20 up, so UTF-8
// text is never binary here.
bool looksBinary(std::string_view head) {
  for (unsigned char ch : head)
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) return true;
  return false;
}

}  // namespace

std::string typeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  // Only the last path part counts, so "v1.2/README" has no extension; a trailing dot also gives
  // empty, while ".profile" is looked up whole.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  std::string ext = lower(name.substr(dot));
  {
    std::lock_guard lock(typesMu);
    if (!typesLoaded) loadSystemTypesLocked();
    auto it = systemTypes.find(ext);
    if (it != systemTypes.end()) return it->second;
  }
  auto it = kBuiltinTypes.find(ext);
  return it == kBuiltinTypes.end() ? "" : it->second;
}

std::string sniffType(std::string_view head) {
  // Signatures and the binary scan see the bytes as given, while page tags and the XML declaration
  // are sought after leading white space: "  <HTML>" is HTML, "  %PDF-" is plain text.
  if (head.size() > kSniffBytes) head = head.substr(0, kSniffBytes);
  std::string_view text = head;
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (auto tag : kHTMLTags)
    if (startsWithTag(text, tag)) return "text/html; charset=utf-8";
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (auto const& s : kSignatures)
    if (matches(head, s)) return std::string(s.type);
  if (isMP4(head)) return "video/mp4";
  return looksBinary(head) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string contentTypeFor(std::string_view name, std::string_view head) {
  std::string t = typeByExtension(name);
  return t.empty() ? sniffType(head) : t;
}

void setMimeTypesFile(const std::string& path) {
  std::lock_guard lock(typesMu);
  // Only marks the table stale; the file is read at the next lookup.
  typesFile = path.empty() ? "/etc/mime.types" : path;
  typesLoaded = false;
}

namespace {
const bool registered = onReset([] { setMimeTypesFile(""); });
}

}  // namespace kivo
