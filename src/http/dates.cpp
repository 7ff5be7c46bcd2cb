/*
 * Reads an HTTP-date in any of its three forms into Unix seconds and writes one in the preferred
 * form. Parsing runs a small cursor, dateScan, over the text. Each form is tried in turn, and
 * every part of it must match with nothing left over. Valid fields go to toUnix, which turns them
 * into seconds. Writing uses fixed English names, and httpDateNow keeps the current text per
 * thread.
 */
#include "http/dates.h"

#include <chrono>
#include <cstdio>

namespace kivo {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
  // Takes up to maxDigits digits and fails with fewer than minDigits; on failure the cursor stays
  // put, and once ok is false every call returns a value that must not be used.
  int num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    if (ok) s.remove_prefix(n);
    return v;
  }
  // The first name that prefixes the text wins, and the result is its index: 0 for "Sun" or "Jan",
  // which is what toUnix and kDays expect.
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

// Gregorian rule: 1900 is not a leap year, but 2000 is.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> toUnix(int year, int mon, int day, int h, int m, int s) {
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is a 0-based index here, since it comes from the index of the word that matched.
  if (mon < 0 || mon > 11 || day < 1 || h > 23 || m > 59 || s > 59) return std::nullopt;
  // Feb 29 passes only in a leap year; Apr 31 never does.
  if (day > mdays[mon] + (mon == 1 && isLeap(year) ? 1 : 0)) return std::nullopt;
  using namespace std::chrono;
  sys_days d{std::chrono::year(year) / month(static_cast<unsigned>(mon + 1)) / static_cast<unsigned>(day)};
  // Sun, 06 Nov 1994 08:49:37 GMT gives 784111777.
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
  // For two-digit years, 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068; "94"
  // reads as 1994.
  if (yearDigits == 2) year += year >= 69 ? 1900 : 2000;
  if (d.ok && d.s.empty()) return toUnix(year, mon, day, h, m, sec);
  return std::nullopt;
}

}  // namespace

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
    // asctime pads a one-digit day with a space ("Nov  6"), so one extra space is skipped before
    // the day's one or two digits.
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
  // c_encoding numbers Sunday 0, as kDays does; the month is 1-based, hence the -1.
  snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
           static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
           static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
           static_cast<int>(hms.seconds().count()));
  return buf;
}

const std::string& httpDateNow() {
  using namespace std::chrono;
  // The cache is per thread, so the returned reference changes only on that thread's own later
  // call in a new second.
  thread_local int64_t last = -1;
  thread_local std::string text;
  int64_t now = floor<seconds>(system_clock::now()).time_since_epoch().count();
  if (now != last) {
    text = formatHTTPDate(now);
    last = now;
  }
  return text;
}

}  // namespace kivo
