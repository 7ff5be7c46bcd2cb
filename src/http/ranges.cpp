/*
 * Answers a request for a file's bytes, honouring conditional and Range headers. serveContent sets
 * Last-Modified, then checkPreconditions settles If-Match, If-Unmodified-Since, If-None-Match and
 * If-Modified-Since, possibly ending with 412 or 304, and hands back the Range value unless
 * If-Range rejects it. parseRange turns that value into byteRanges clamped to the file; one range
 * becomes a 206 with Content-Range, several a multipart/byteranges answer whose exact length is
 * computed before anything is sent. Every byte written may be reported to the countHook, which can
 * stop the sending.
 */
#include "http/ranges.h"

#include "http/dates.h"
#include "http/mime.h"
#include "http/reply.h"
#include "platform/files.h"

#include <chrono>
#include <cstdint>

namespace kivo {

namespace {

// Line ends as well as HTTP's spaces and tabs (trimOWS): what the range and tag lists have always
// accepted around their items.
std::string_view trimSpaceAndBreaks(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, no overflow.
bool parseCount(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Rejects before multiplying: v*10+d overflows exactly when v exceeds (INT64_MAX-d)/10, so
    // "9223372036854775808" fails while one less parses.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Entity tags as a list member: the tag and what follows it, or nothing when malformed.
std::string_view scanETag(std::string_view s, std::string_view* rest) {
  s = trimSpaceAndBreaks(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // A tag needs an opening quote after the optional "W/"; from `W/"a1", "b"` it returns `W/"a1"`
  // and leaves `, "b"` in rest. An unclosed quote or a space or control byte inside yields empty.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether an If-Match or If-None-Match list holds "*" before it ends or turns malformed. The files
// served carry no entity tag, so no listed tag can match.
bool listHasStar(std::string_view v) {
  // Empty items between commas are skipped; `"x", *` holds the star, but `x, *` stops at the
  // malformed x and does not.
  for (;;) {
    v = trimSpaceAndBreaks(v);
    if (v.empty()) return false;
    if (v.front() == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v.front() == '*') return true;
    std::string_view rest;
    if (scanETag(v, &rest).empty()) return false;
    v = rest;
  }
}

enum class cond { none, yes, no };

// Whole seconds, as Last-Modified carries them.
int64_t wholeSeconds(std::chrono::system_clock::time_point t) {
  // Floors to seconds: an mtime of 10.7 s counts as 10, so an If-Modified-Since of 10 finds the
  // file unchanged.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A zero time means the mtime is unknown: date conditions are then ignored and no Last-Modified is
// sent.
bool isZeroTime(std::chrono::system_clock::time_point t) { return t == std::chrono::system_clock::time_point{}; }

cond checkIfMatch(const request& r) {
  std::string v = header(r, "If-Match");
  if (v.empty()) return cond::none;
  return listHasStar(v) ? cond::yes : cond::no;
}

cond checkIfUnmodifiedSince(const request& r, std::chrono::system_clock::time_point mtime) {
  std::string v = header(r, "If-Unmodified-Since");
  if (v.empty() || isZeroTime(mtime)) return cond::none;
  auto t = parseHTTPDate(v);
  if (!t) return cond::none;
  // An unparsable date is ignored as if absent; otherwise yes when the file changed no later than
  // the date.
  return wholeSeconds(mtime) <= *t ? cond::yes : cond::no;
}

cond checkIfNoneMatch(const request& r) {
  std::string v = header(r, "If-None-Match");
  if (v.empty()) return cond::none;
  // The file exists, so "*" matches it and the condition fails; a list of tags only cannot match
  // and passes.
  return listHasStar(v) ? cond::no : cond::yes;
}

bool isGetOrHead(const request& r) { return r.method == "GET" || r.method == "HEAD"; }

cond checkIfModifiedSince(const request& r, std::chrono::system_clock::time_point mtime) {
  if (!isGetOrHead(r)) return cond::none;
  std::string v = header(r, "If-Modified-Since");
  if (v.empty() || isZeroTime(mtime)) return cond::none;
  auto t = parseHTTPDate(v);
  if (!t) return cond::none;
  return wholeSeconds(mtime) <= *t ? cond::no : cond::yes;
}

cond checkIfRange(const request& r, std::chrono::system_clock::time_point mtime) {
  if (!isGetOrHead(r)) return cond::none;
  std::string v = header(r, "If-Range");
  if (v.empty()) return cond::none;
  std::string_view rest;
  // With no tags on served files, an entity tag in If-Range never matches; an unreadable date is
  // treated the same, and a date must equal the whole-second mtime exactly.
  if (!scanETag(v, &rest).empty()) return cond::no;
  auto t = parseHTTPDate(v);
  if (!t) return cond::no;
  return *t == wholeSeconds(mtime) ? cond::yes : cond::no;
}

void writeNotModified(response& w) {
  // Drops the headers that describe a body; Last-Modified, set earlier, stays on the 304.
  w.headers.erase("Content-Type");
  w.headers.erase("Content-Length");
  w.headers.erase("Content-Encoding");
  w.status = 304;
}

// Evaluates the preconditions in the order RFC 9110 gives. True when that already decided the
// answer; otherwise *range is the Range value still to honour.
bool checkPreconditions(const request& r, response& w, std::chrono::system_clock::time_point mtime,
                        std::string* range) {
  cond c = checkIfMatch(r);
  // If-Unmodified-Since is consulted only when If-Match is absent, and If-Modified-Since only when
  // If-None-Match is absent.
  if (c == cond::none) c = checkIfUnmodifiedSince(r, mtime);
  if (c == cond::no) {
    w.status = 412;
    return true;
  }
  switch (checkIfNoneMatch(r)) {
    case cond::no:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.status = 412;
      }
      return true;
    case cond::none:
      if (checkIfModifiedSince(r, mtime) == cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case cond::yes:
      break;
  }
  *range = header(r, "Range");
  // Range is read only once the preconditions pass; a failed If-Range clears it so the whole file
  // is sent.
  if (!range->empty() && checkIfRange(r, mtime) == cond::no) range->clear();
  return false;
}

// A failure found while serving: a plain-text error without the validators of a success.
void serveError(response& w, int status, std::string_view text) {
  w.headers.erase("Cache-Control");
  w.headers.erase("Content-Encoding");
  w.headers.erase("ETag");
  w.headers.erase("Last-Modified");
  httpError(w, status, text);
}

std::string contentRange(const byteRange& ra, int64_t size) {
  // The end is inclusive: start 100, length 50, size 1000 gives "bytes 100-149/1000".
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

bool sendCounted(response& w, std::string_view data, const countHook& counted) {
  bool ok = writeBody(w, data);
  // a cut answer stays short of its Content-Length, so the connection is closed after it
  if (ok && counted) ok = counted(static_cast<int64_t>(data.size()));
  return ok;
}

// The file's first bytes, for the content sniffer.
std::string headOf(osFile fd) {
  // Repeats reads until kSniffBytes arrive or a read returns nothing or fails, so a short file
  // gives a shorter head.
  std::string buf(kSniffBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    int64_t n = readAt(fd, static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

bool sendRange(response& w, osFile fd, const byteRange& ra, const countHook& counted) {
  return sendFile(w, fd, ra.start, ra.length, counted);
}

}  // namespace

rangeResult parseRange(std::string_view value, int64_t size, std::vector<byteRange>* out) {
  out->clear();
  // An empty value is ok with no ranges, which serveContent answers with the whole file.
  if (value.empty()) return rangeResult::ok;
  constexpr std::string_view prefix = "bytes=";
  // The unit must be exactly "bytes=", in that case.
  if (value.substr(0, prefix.size()) != prefix) return rangeResult::invalid;
  value.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = value.find(',');
    std::string_view ra = trimSpaceAndBreaks(value.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      // Any malformed item makes the whole header invalid and discards ranges already parsed.
      if (dash == std::string_view::npos) {
        out->clear();
        return rangeResult::invalid;
      }
      std::string_view first = trimSpaceAndBreaks(ra.substr(0, dash));
      std::string_view last = trimSpaceAndBreaks(ra.substr(dash + 1));
      byteRange r;
      if (first.empty()) {
        int64_t n;
        if (!parseCount(last, &n)) {
          out->clear();
          return rangeResult::invalid;
        }
        // a suffix of zero bytes selects nothing (RFC 9110 14.1.1)
        if (n == 0) {
          noOverlap = true;
        } else {
          // Suffix "-500" on a 1000-byte file gives start 500, length 500; "-5000" clamps to the
          // whole file, and on an empty file the length is 0 and nothing overlaps.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          if (r.length > 0) {
            out->push_back(r);
          } else {
            noOverlap = true;
          }
        }
      } else {
        int64_t start;
        if (!parseCount(first, &start)) {
          out->clear();
          return rangeResult::invalid;
        }
        // "1000-" on a 1000-byte file starts past the end and overlaps nothing; "900-2000" clamps
        // to length 100, and "200-100" is invalid.
        if (start >= size) {
          noOverlap = true;
        } else {
          int64_t end = size - 1;
          if (!last.empty()) {
            if (!parseCount(last, &end) || end < start) {
              out->clear();
              return rangeResult::invalid;
            }
            if (end >= size) end = size - 1;
          }
          r.start = start;
          r.length = end - start + 1;
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Items that overlap nothing are dropped silently when another item does overlap.
  if (noOverlap && out->empty()) return rangeResult::noOverlap;
  return rangeResult::ok;
}

void serveContent(request& r, response& w, osFile fd, int64_t size, std::chrono::system_clock::time_point mtime,
                  std::string_view name, const countHook& counted) {
  // Set before the preconditions, so it also goes out with a 304 or 412.
  if (!isZeroTime(mtime)) setHeader(w, "Last-Modified", formatHTTPDate(wholeSeconds(mtime)));
  std::string rangeValue;
  if (checkPreconditions(r, w, mtime, &rangeValue)) return;

  // headOf reads the first bytes even when the name's extension decides the type.
  std::string ctype = contentTypeFor(name, headOf(fd));
  setHeader(w, "Content-Type", ctype);

  std::vector<byteRange> ranges;
  switch (parseRange(rangeValue, size, &ranges)) {
    case rangeResult::ok:
      break;
    case rangeResult::noOverlap:
      if (size == 0) {
        // clients that always send a Range get the empty file rather than an error
        ranges.clear();
        break;
      }
      setHeader(w, "Content-Range", "bytes */" + std::to_string(size));
      serveError(w, 416, "invalid range: failed to overlap");
      return;
    case rangeResult::invalid:
      serveError(w, 416, "invalid range");
      return;
  }
  int64_t sum = 0;
  for (auto const& ra : ranges) sum += ra.length;
  // more bytes asked than the file has: a confused client or an attack, so send the file once
  if (sum > size) ranges.clear();

  int64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    w.status = 206;
    setHeader(w, "Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    // Each part after the first opens with CRLF before its delimiter; sendSize adds every part
    // head, range and the closing delimiter so Content-Length matches the bytes written.
    boundary = randHex(30);
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string h = i == 0 ? "" : "\r\n";
      h += "--" + boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) +
           "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<int64_t>(h.size()) + ranges[i].length;
      partHeads.push_back(std::move(h));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<int64_t>(closing.size());
    w.status = 206;
    setHeader(w, "Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  setHeader(w, "Accept-Ranges", "bytes");
  setHeader(w, "Content-Length", std::to_string(sendSize));
  // HEAD gets every header, Content-Length included, but no body.
  if (r.method == "HEAD") return;

  // the head goes with the file's first bytes, which sendFile sends
  if (ranges.empty()) {
    sendRange(w, fd, byteRange{0, size}, counted);
    return;
  }
  if (ranges.size() == 1) {
    sendRange(w, fd, ranges[0], counted);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Stops at the first part whose head or bytes fail to go out or that the hook refuses.
    if (!sendCounted(w, partHeads[i], counted) || !sendRange(w, fd, ranges[i], counted)) return;
  }
  sendCounted(w, closing, counted);
}

}  // namespace kivo
