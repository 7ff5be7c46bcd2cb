#include "api/download.h"

#include "platform/files.h"
#include "platform/fspath.h"
#include "api/paths.h"
#include "http/ranges.h"
#include "stores/phones.h"
#include "stores/sending.h"
#include "platform/utf8.h"

#include <algorithm>

namespace kivo {

namespace {

bool isTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

// The first element of a download path, read the way resolution reads the path, so that another
// spelling of a stopped name ("\" as separator, a leading "/") cannot get past the stop.
std::string firstElement(std::string_view path) {
  std::string p = slashed(std::string(path));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p.substr(0, p.find('/'));
}

}  // namespace

plainFile::~plainFile() {
  if (fd != kNoFile) closeFile(fd);
}

bool openPlain(const std::string& path, plainFile* f) {
  fileInfo info;
  osFile fd = openForReading(path, &info);
  if (fd == kNoFile) return false;
  if (info.kind != fileKind::file) {
    closeFile(fd);
    return false;
  }
  takePlain(fd, info, f);
  return true;
}

void takePlain(osFile fd, const fileInfo& info, plainFile* f) {
  f->fd = fd;
  f->size = info.size;
  f->mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.mtimeNs)));
}

namespace {

// The name as every client can take it from a plain filename= parameter: printable ASCII, with
// "_" for each other character. Quotes and backslashes go too, as clients disagree on escapes
// inside a quoted value (one cuts the name there and falls back to the URL, query and all), and
// so does "%", which some clients decode.
std::string plainFallback(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t at = i;
    nextUTF8(name, i);
    unsigned char c = static_cast<unsigned char>(name[at]);
    bool keep = i == at + 1 && c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// filename= with the value as a token, or quoted when it is not one (it holds no quote or
// backslash here).
std::string plainParameter(std::string_view value) {
  bool token = !value.empty() && std::all_of(value.begin(), value.end(),
                                             [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
  return token ? "filename=" + std::string(value) : "filename=\"" + std::string(value) + "\"";
}

}  // namespace

std::string attachmentDisposition(std::string_view name) {
  std::string fallback = plainFallback(name);
  std::string v = "attachment; " + plainParameter(fallback);
  if (fallback == name) return v;
  // the name itself, for the clients that read RFC 5987's form (the plain one comes first, as
  // RFC 6266 asks, for those that take the first they know)
  static const char hex[] = "0123456789ABCDEF";
  v += "; filename*=utf-8''";
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
      v += '%';
      v += hex[c >> 4];
      v += hex[c & 15];
    } else {
      v += static_cast<char>(c);
    }
  }
  return v;
}

void handleDownload(request& r, response& w) {
  std::string path = r.path.substr(std::min<size_t>(r.path.size(), 3));
  if (isStoppedOnLaptop(firstElement(path))) {
    httpError(w, 410, "Stopped on the laptop");
    return;
  }
  std::string diskName;
  fileInfo info;
  osFile fd = openDownload(path, &diskName, &info);
  if (fd == kNoFile) {
    httpError(w, 404, "404 page not found");
    return;
  }
  plainFile f;
  takePlain(fd, info, &f);
  setHeader(w, "Content-Disposition", attachmentDisposition(diskName));
  setHeader(w, "Cache-Control", "no-store");
  std::string range = header(r, "Range");
  bool fresh = range.empty() || range.rfind("bytes=0-", 0) == 0;
  if (fresh) notePhoneDid(r, "Fetched " + std::string(diskName));
  auto mark = noteFetch(r, {firstElement(path)});
  serveContent(r, w, f.fd, f.size, f.mtime, diskName, sendCounter(statFor(path, f.size, fresh), firstElement(path)));
}

}  // namespace kivo
