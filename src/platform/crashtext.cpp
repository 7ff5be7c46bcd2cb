/*
 * Builds crash-report text. The put functions write no terminating NUL, so the caller adds one.
 * putUTC chains putDecimal and putText, while terminateLine allocates and uses snprintf.
 */
#include "platform/crashtext.h"

#include <cstdio>

namespace kivo {

char* putText(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

char* putDecimal(char* p, uint64_t v, int minDigits) {
  // Twenty digits cover any uint64_t. Digits come out lowest first and are copied back reversed,
  // so putDecimal(p, 7, 2) writes "07".
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < minDigits);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* putHex(char* p, uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  char tmp[16];
  int n = 0;
  // The do-while writes one digit even for 0, giving "0x0".
  do {
    tmp[n++] = digits[v & 15];
    v >>= 4;
  } while (v > 0);
  *p++ = '0';
  *p++ = 'x';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* putUTC(char* p, int64_t t) {
  long long days = t / 86400, secs = t % 86400;
  // Division truncates toward zero, so t = -1 gives secs -1; this turns it into second 86399 of
  // day -1, printed 1969/12/31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  long long y = yoe + era * 400 + (m <= 2);
  // For t = 0 these steps give doy 306, mp 10, month 1, day 1 and year 1970: "1970/01/01 00:00:00
  // UTC".
  p = putDecimal(p, static_cast<uint64_t>(y), 4);
  *p++ = '/';
  p = putDecimal(p, static_cast<uint64_t>(m), 2);
  *p++ = '/';
  p = putDecimal(p, static_cast<uint64_t>(d), 2);
  *p++ = ' ';
  p = putDecimal(p, static_cast<uint64_t>(secs / 3600), 2);
  *p++ = ':';
  p = putDecimal(p, static_cast<uint64_t>(secs / 60 % 60), 2);
  *p++ = ':';
  p = putDecimal(p, static_cast<uint64_t>(secs % 60), 2);
  return putText(p, " UTC");
}

std::string terminateLine(std::exception_ptr e, const localTime& at, uint64_t pid) {
  std::string what = "no active exception";
  if (e) {
    // Rethrowing is how an exception_ptr's message can be read.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", at.year, at.month, at.day, at.hour, at.minute,
           at.second);
  return "\n*** Kivo crashed: terminate called, " + what + ", " + stamp + ", pid " + std::to_string(pid) + "\n";
}

}  // namespace kivo
