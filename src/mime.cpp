/*
 * Picks the Content-Type for a served file. The extension is looked up first in the system types
 * file, read once on first use under typesMu, then in the built-in table. Without a match, the
 * first 512 bytes of the open file go to libmagic through one shared handle, and a control-byte
 * test decides when libmagic gives nothing. Text types always carry a charset. setMimeTypesFile
 * and a reset point lookups at another types file and force a reread.
 */
#include "mime.h"

#include "state.h"

#include <magic.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

// Consulted only when the system file has no entry, so a system mapping for the same extension
// wins.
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

std::mutex typesMu;
// Changed only by setMimeTypesFile, which also clears typesLoaded so the next lookup rereads it.
std::string typesFile = "/etc/mime.types";          // guarded by typesMu
bool typesLoaded = false;                           // guarded by typesMu
std::map<std::string, std::string, std::less<>> systemTypes;  // guarded by typesMu

// ASCII only: other bytes, UTF-8 included, pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "text/css" becomes "text/css; charset=utf-8"; a type already carrying parameters, or not text,
// stays as it is.
std::string withCharset(std::string type) {
  if (type.rfind("text/", 0) == 0 && type.find(';') == std::string::npos) type += "; charset=utf-8";
  return type;
}

void loadSystemTypesLocked() {
  // Set before reading, so a missing or unreadable file leaves an empty map and is not retried on
  // every lookup.
  typesLoaded = true;
  systemTypes.clear();
  std::ifstream in(typesFile);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Each line is a type followed by extensions: "image/jpeg jpeg jpg" maps ".jpeg" and ".jpg". A
    // first word without a slash drops the line, and a later line overrides an earlier one for the
    // same extension.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) {
      std::string key = ".";
      key += lower(ext);
      systemTypes[key] = withCharset(lower(type));
    }
  }
}

// libmagic handles are not safe to share between threads; one handle, used under its mutex.
std::mutex magicMu;
magic_t magicHandle = nullptr;  // guarded by magicMu
// Stays set after a failed open or load, so libmagic is tried only once per process.
bool magicTried = false;        // guarded by magicMu

bool looksBinary(std::string_view head) {
  // Control bytes other than tab, line feed, form feed, carriage return and escape mark binary;
  // bytes from 0x7F up count as text.
  for (unsigned char ch : head)
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) return true;
  return false;
}

}  // namespace

std::string typeByExtension(std::string_view name) {
  // Only the last path part counts: "docs/a.TAR.GZ" gives ".gz", while "name." and "README" give
  // no type.
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  std::string ext = lower(name.substr(dot));
  {
    std::lock_guard lock(typesMu);
    if (!typesLoaded) loadSystemTypesLocked();
    auto it = systemTypes.find(ext);
    if (it != systemTypes.end()) return it->second;
  }
  // The built-in table is never written, so this lookup runs outside the lock.
  auto it = kBuiltinTypes.find(ext);
  return it == kBuiltinTypes.end() ? "" : it->second;
}

std::string sniffType(std::string_view head) {
  // Only 512 bytes are examined; an empty head is called plain text.
  if (head.size() > 512) head = head.substr(0, 512);
  if (head.empty()) return "text/plain; charset=utf-8";
  std::string type, encoding;
  {
    std::lock_guard lock(magicMu);
    if (!magicTried) {
      magicTried = true;
      magicHandle = magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_ERROR);
      if (magicHandle && magic_load(magicHandle, nullptr) != 0) {
        magic_close(magicHandle);
        magicHandle = nullptr;
      }
    }
    if (magicHandle) {
      // With both MIME flags the answer reads like "text/plain; charset=us-ascii": the type before
      // ';', the encoding after "charset=".
      const char* got = magic_buffer(magicHandle, head.data(), head.size());
      if (got) {
        std::string_view g(got);
        size_t semi = g.find(';');
        type = std::string(g.substr(0, semi));
        if (semi != std::string_view::npos) {
          size_t eq = g.find("charset=", semi);
          if (eq != std::string_view::npos) encoding = std::string(g.substr(eq + 8));
        }
      }
    }
  }
  if (type.empty() || type == "application/x-empty") {
    // no magic database: tell text from binary at least
    return looksBinary(head) ? "application/octet-stream" : "text/plain; charset=utf-8";
  }
  if (type.rfind("text/", 0) == 0) {
    // us-ascii, binary and unknown-8bit are reported as utf-8; any other encoding, such as
    // iso-8859-1, is passed on.
    if (encoding.empty() || encoding == "us-ascii" || encoding == "utf-8" || encoding == "binary" ||
        encoding == "unknown-8bit")
      return type + "; charset=utf-8";
    return type + "; charset=" + encoding;
  }
  return type;
}

std::string contentTypeFor(std::string_view name, int fd) {
  std::string t = typeByExtension(name);
  if (!t.empty()) return t;
  char buf[512];
  size_t got = 0;
  while (got < sizeof buf) {
    // pread at explicit offsets leaves the descriptor's file position where it was. EINTR is
    // retried and short reads continue; end of file or an error stops with what was read, possibly
    // nothing.
    ssize_t n = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return sniffType(std::string_view(buf, got));
}

void setMimeTypesFile(const std::string& path) {
  std::lock_guard lock(typesMu);
  // An empty path restores the default; the new file is read at the next lookup.
  typesFile = path.empty() ? "/etc/mime.types" : path;
  typesLoaded = false;
}

namespace {
// A reset returns to the default types file.
const bool registered = onReset([] { setMimeTypesFile(""); });
}
