/*
 * Writes JSON text with "<", ">", "&", U+2028 and U+2029 escaped, writes files atomically through
 * a temporary dot-file and a rename, and reads files and JSON objects back. saveCoalesced lets
 * concurrent savers share one writer through the fileSaver flags: callers mark the file dirty, and
 * whichever thread holds writing keeps rewriting from a fresh snapshot until no change is left.
 * removeLeftoverTemporaries recognises exactly the names writeFileAtomic makes.
 */
#include "base/jsonfile.h"

#include "platform/files.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kivo {

namespace {

// After dump() with the replace handler the text is valid UTF-8, and these characters can only
// occur inside strings, so a byte-level rewrite cannot touch the JSON structure.
std::string escapeForHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string dumpText(const J& v, int indent) {
  // A negative indent maps to -1, the library's compact form; ensure_ascii false keeps non-ASCII
  // as UTF-8, and the replace handler turns invalid bytes into U+FFFD instead of throwing.
  return escapeForHTML(v.dump(indent < 0 ? -1 : indent, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string jsonText(const json& v, int indent) { return dumpText(v, indent); }
std::string jsonText(const ojson& v, int indent) { return dumpText(v, indent); }

bool writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  size_t slash = path.rfind('/');
  // For "/d/x.json" dir is "/d/" and base "x.json", so tmp is "/d/.x.json.tmpXXXXXX"; a base
  // already starting with "." gets no second dot.
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The dot keeps a half-written file out of every listing of the folder.
  std::string tmp = dir + (base.starts_with('.') ? "" : ".") + base + ".tmpXXXXXX";
  osFile f = createTemporary(&tmp);
  if (f == kNoFile) return false;
  // The mode is set, the data written and synced before the rename, so the name never points at
  // unsynced or partly written bytes; the && chain stops at the first failure.
  bool ok = setFileMode(f, mode) && writeAt(f, 0, data.data(), data.size()) && syncFile(f);
  // The close runs even after a failure, and a failed close also fails the write.
  ok = closeFile(f) && ok;
  if (ok && replaceFile(tmp, path)) return true;
  // On any failure the old file at path is left as it was and the temporary is removed.
  removeFile(tmp);
  return false;
}

void saveCoalesced(fileSaver& s, const std::string& path, int mode, const std::function<std::string()>& snapshot) {
  {
    std::lock_guard lk(s.mu);
    // Dirty is set before writing is checked, so a thread that finds a writer busy leaves its
    // change for that writer's next pass.
    s.dirty = true;
    if (s.writing) return;
    s.writing = true;
  }
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (!s.dirty) {
        s.writing = false;
        return;
      }
      // Clearing dirty before taking the snapshot means a change made during this write sets it
      // again and earns one more pass.
      s.dirty = false;
    }
    bool written = false;
    try {
      written = writeFileAtomic(path, snapshot(), mode);
    } catch (...) {
      std::lock_guard lk(s.mu);
      s.writing = false;
      throw;
    }
    std::lock_guard lk(s.mu);
    s.behind = !written;
    if (!written) {
      // a disk that refused this write refuses the next one too: a later save tries again
      s.writing = false;
      return;
    }
  }
}

bool saverBehind(fileSaver& s) {
  std::lock_guard lk(s.mu);
  return s.behind;
}

namespace {

bool isLeftoverTemporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp";
  constexpr size_t kSuffix = 6;  // what createTemporary puts in place of "XXXXXX"
  // The shortest match is 12 bytes: a dot, one character, ".tmp" and six letters or digits, as in
  // ".x.tmpAb12Cd".
  if (name.size() < 1 + 1 + kMark.size() + kSuffix || name.front() != '.') return false;
  std::string_view suffix = name.substr(name.size() - kSuffix);
  if (name.substr(name.size() - kSuffix - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

void removeLeftoverTemporaries(const std::string& dir) {
  std::vector<dirEntry> entries;
  if (!readDir(dir, false, true, &entries)) return;
  for (auto const& e : entries) {
    // Only regular files with known metadata are removed; links and folders are never touched.
    if (e.known && e.info.kind == fileKind::file && isLeftoverTemporary(e.name)) removeFile(dir + "/" + e.name);
  }
}

bool readFile(const std::string& path, std::string* out) {
  fileInfo info;
  osFile f = openForReading(path, &info);
  if (f == kNoFile) return false;
  std::string data;
  if (info.size > 0) data.reserve(static_cast<size_t>(info.size));
  char buf[65536];
  for (;;) {
    // Each read starts at the bytes gathered so far and the loop ends when readAt returns 0, so
    // the reported size serves only as a reservation hint.
    int64_t n = readAt(f, static_cast<int64_t>(data.size()), buf, sizeof buf);
    if (n < 0) {
      closeFile(f);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  closeFile(f);
  *out = std::move(data);
  return true;
}

bool readJSONObject(const std::string& path, json* out) {
  std::string text;
  if (!readFile(path, &text)) return false;
  // Parsing without exceptions yields a discarded value on bad text, which is not an object and so
  // returns false.
  json v = json::parse(text, nullptr, false);
  if (!v.is_object()) return false;
  *out = std::move(v);
  return true;
}

void appendJSONString(std::string& out, std::string_view s) {
  // Plain ASCII is by far the common case and is escaped here; anything else takes the
  // library's path, so that both write every string the same way.
  for (unsigned char ch : s) {
    // Any control or non-ASCII byte sends the whole string through jsonText, so its escaping and
    // U+FFFD replacement match the library's.
    if (ch < 0x20 || ch >= 0x7f) {
      out += jsonText(json(std::string(s)));
      return;
    }
  }
  out += '"';
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  out += '"';
}

bool asInt64(const json& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    // Unsigned values above INT64_MAX, such as 2^63, are refused rather than wrapped.
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  // Floating-point numbers and non-numbers are refused here.
  if (!v.is_number_integer()) return false;
  *out = v.get<int64_t>();
  return true;
}

}  // namespace kivo
