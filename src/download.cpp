/*
 * Serves one file as a download. The request path, minus its three-byte prefix, is first checked
 * against the stop list by its first element, then resolved and opened as a regular file. The file
 * goes out through serveContent with an attachment Content-Disposition built from its on-disk name
 * and no-store caching. A counting writer feeds the send statistics for that path.
 */
#include "download.h"

#include "files.h"
#include "paths.h"
#include "ranges.h"
#include "sending.h"

namespace {

bool isTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII other than the separators, so a name made only of these may go out unquoted.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

// The first element of a download path, read the way resolution reads the path, so that another
// spelling of a stopped name ("\" as separator, a leading "/") cannot get past the stop.
std::string firstElement(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p.substr(0, p.find('/'));
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

plainFile::~plainFile() {
  if (fd != kNoFile) closeFile(fd);
}

bool openPlain(const std::string& path, plainFile* f) {
  fileInfo info;
  osFile fd = openForReading(path, &info);
  if (fd == kNoFile) return false;
  // Anything but a regular file, such as a directory, is closed again and refused, and f is left
  // untouched.
  if (info.kind != fileKind::file) {
    closeFile(fd);
    return false;
  }
  f->fd = fd;
  f->size = info.size;
  f->mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.mtimeNs)));
  return true;
}

std::string attachmentDisposition(std::string_view name) {
  bool needsEncoding = false;
  // An empty name is never a bare token, so it falls to the quoted form and gives filename="".
  bool token = !name.empty();
  for (unsigned char c : name) {
    if ((c < 0x20 && c != '\t') || c > '~') needsEncoding = true;
    if (!isTokenChar(c)) token = false;
  }
  std::string v = "attachment; ";
  // A name with control bytes other than tab, or with bytes above '~', uses the extended form,
  // percent-encoding each such byte: "é.txt" (bytes C3 A9) gives filename*=utf-8''%C3%A9.txt.
  if (needsEncoding) {
    static const char hex[] = "0123456789ABCDEF";
    v += "filename*=utf-8''";
    for (unsigned char c : name) {
      if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
        v += '%';
        v += hex[c >> 4];
        v += hex[c & 15];
      } else {
        v += static_cast<char>(c);
      }
    }
  } else if (token) {
    v += "filename=";
    v += name;
  } else {
    // Quoted form with backslash escapes: a b"c gives filename="a b\"c".
    v += "filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') v += '\\';
      v += c;
    }
    v += '"';
  }
  return v;
}

void handleDownload(request& r, response& w) {
  // The first three bytes are dropped; the min keeps substr from throwing, so a shorter path
  // becomes empty.
  std::string path = r.path.substr(std::min<size_t>(r.path.size(), 3));
  if (isBlocked(firstElement(path))) {
    httpError(w, 410, "Stopped on the laptop");
    return;
  }
  std::string full;
  plainFile f;
  if (!resolvePath(path, &full) || !openPlain(full, &f)) {
    httpError(w, 404, "404 page not found");
    return;
  }
  std::string_view diskName = baseName(full);
  setHeader(w, "Content-Disposition", attachmentDisposition(diskName));
  setHeader(w, "Cache-Control", "no-store");
  std::string range = header(r, "Range");
  // No Range, or one starting at byte 0, counts as a fresh download, while a resumed range does
  // not.
  bool fresh = range.empty() || range.rfind("bytes=0-", 0) == 0;
  countingWriter cw{statFor(path, f.size, fresh)};
  serveContent(r, w, f.fd, f.size, f.mtime, diskName, cw);
}
