#include "http/ranges.h"

#include "platform/files.h"
#include "http/mime.h"
#include "http/reply.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kivo {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trimOWS(std::string_view s) {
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
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// A cursor over a date text; every step fails once anything did not match.
struct dateScan {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view l) {
    if (ok && s.substr(0, l.size()) == l) {
      s.remove_prefix(l.size());
    } else {
      ok = false;
    }
  }
  int num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    if (ok) s.remove_prefix(n);
    return v;
  }
  int word(const char* const* names, int count) {
    for (int i = 0; ok && i < count; ++i) {
      std::string_view n = names[i];
      if (s.substr(0, n.size()) == n) {
        s.remove_prefix(n.size());
        return i;
      }
    }
    ok = false;
    return -1;
  }
  // hh:mm:ss, as all three date forms write the time of day
  void clock(int* h, int* m, int* sec) {
    *h = num(2, 2);
    lit(":");
    *m = num(2, 2);
    lit(":");
    *sec = num(2, 2);
  }
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> toUnix(int year, int mon, int day, int h, int m, int s) {
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 0 || mon > 11 || day < 1 || h > 23 || m > 59 || s > 59) return std::nullopt;
  if (day > mdays[mon] + (mon == 1 && isLeap(year) ? 1 : 0)) return std::nullopt;
  using namespace std::chrono;
  sys_days d{std::chrono::year(year) / month(static_cast<unsigned>(mon + 1)) / static_cast<unsigned>(day)};
  return d.time_since_epoch() / seconds(1) + h * 3600 + m * 60 + s;
}

// The two forms that put the day first: "Sun, 06 Nov 1994 08:49:37 GMT" and, with the weekday in
// full, "-" between the date's parts and two-digit years, "Sunday, 06-Nov-94 08:49:37 GMT".
std::optional<int64_t> dayFirstDate(std::string_view s, const char* const* days, std::string_view sep,
                                    size_t yearDigits) {
  dateScan d{s};
  d.word(days, 7);
  d.lit(", ");
  int day = d.num(2, 2);
  d.lit(sep);
  int mon = d.word(kMonths, 12);
  d.lit(sep);
  int year = d.num(yearDigits, yearDigits);
  d.lit(" ");
  int h, m, sec;
  d.clock(&h, &m, &sec);
  d.lit(" GMT");
  if (yearDigits == 2) year += year >= 69 ? 1900 : 2000;
  if (d.ok && d.s.empty()) return toUnix(year, mon, day, h, m, sec);
  return std::nullopt;
}

// Entity tags as a list member: the tag and what follows it, or nothing when malformed.
std::string_view scanETag(std::string_view s, std::string_view* rest) {
  s = trimOWS(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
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
  for (;;) {
    v = trimOWS(v);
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
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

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
  return wholeSeconds(mtime) <= *t ? cond::yes : cond::no;
}

cond checkIfNoneMatch(const request& r) {
  std::string v = header(r, "If-None-Match");
  if (v.empty()) return cond::none;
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
  if (!scanETag(v, &rest).empty()) return cond::no;
  auto t = parseHTTPDate(v);
  if (!t) return cond::no;
  return *t == wholeSeconds(mtime) ? cond::yes : cond::no;
}

void writeNotModified(response& w) {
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
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

bool sendCounted(response& w, std::string_view data, const countHook& counted) {
  bool ok = writeBody(w, data);
  if (ok && counted) counted(static_cast<int64_t>(data.size()));
  return ok;
}

// The file's first bytes, for the content sniffer.
std::string headOf(osFile fd) {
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
  if (value.empty()) return rangeResult::ok;
  constexpr std::string_view prefix = "bytes=";
  if (value.substr(0, prefix.size()) != prefix) return rangeResult::invalid;
  value.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = value.find(',');
    std::string_view ra = trimOWS(value.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        out->clear();
        return rangeResult::invalid;
      }
      std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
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
  if (noOverlap && out->empty()) return rangeResult::noOverlap;
  return rangeResult::ok;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  // IMF-fixdate, then RFC 850; no text matches both
  if (auto t = dayFirstDate(s, kDays, " ", 4)) return t;
  if (auto t = dayFirstDate(s, kLongDays, "-", 2)) return t;
  // asctime: Sun Nov  6 08:49:37 1994
  {
    dateScan d{s};
    d.word(kDays, 7);
    d.lit(" ");
    int mon = d.word(kMonths, 12);
    d.lit(" ");
    if (d.ok && !d.s.empty() && d.s.front() == ' ') d.s.remove_prefix(1);
    int day = d.num(1, 2);
    d.lit(" ");
    int h, m, sec;
    d.clock(&h, &m, &sec);
    d.lit(" ");
    int year = d.num(4, 4);
    if (d.ok && d.s.empty()) return toUnix(year, mon, day, h, m, sec);
  }
  return std::nullopt;
}

std::string formatHTTPDate(int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds t{seconds(unixSeconds)};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
           static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
           static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
           static_cast<int>(hms.seconds().count()));
  return buf;
}

void serveContent(request& r, response& w, osFile fd, int64_t size, std::chrono::system_clock::time_point mtime,
                  std::string_view name, const countHook& counted) {
  if (!isZeroTime(mtime)) setHeader(w, "Last-Modified", formatHTTPDate(wholeSeconds(mtime)));
  std::string rangeValue;
  if (checkPreconditions(r, w, mtime, &rangeValue)) return;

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
  if (r.method == "HEAD") return;

  if (!flushBody(w)) return;
  if (ranges.empty()) {
    sendRange(w, fd, byteRange{0, size}, counted);
    return;
  }
  if (ranges.size() == 1) {
    sendRange(w, fd, ranges[0], counted);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!sendCounted(w, partHeads[i], counted) || !sendRange(w, fd, ranges[i], counted)) return;
  }
  sendCounted(w, closing, counted);
}

}  // namespace kivo
