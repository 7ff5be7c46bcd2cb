// HTTP-dates: the three forms read, the preferred one written, and the clock's date every answer
// carries.
#include "http/dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace kivo;

// The same instant written in the preferred, the older dash and the asctime forms all read as
// 784111777. Each malformed variant gives no value: an impossible day, hour 24, a zone other than
// GMT, trailing text, a one-digit day, an unknown month, or empty text.
TEST(httpDate, threeFormsAndStrictness) {
  struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thursday, 01-Jan-09 00:00:00 GMT", 1230768000},
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A second instant must survive a write-then-read round trip unchanged.
  EXPECT_EQ(parseHTTPDate(formatHTTPDate(1700000000)), 1700000000);
}

TEST(httpDate, nowIsTheClockAndFollowsIt) {
  using namespace std::chrono;
  // Flooring to whole seconds matches the resolution of an HTTP-date, so the parsed value can be
  // compared with before and after.
  auto secondsNow = [] { return floor<seconds>(system_clock::now()).time_since_epoch().count(); };
  int64_t before = secondsNow();
  std::string first = httpDateNow();
  int64_t after = secondsNow();
  auto t = parseHTTPDate(first);
  ASSERT_TRUE(t) << first;
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
  // the text kept for the second must not outlive it
  while (secondsNow() <= after) std::this_thread::sleep_for(milliseconds(20));
  auto later = parseHTTPDate(httpDateNow());
  ASSERT_TRUE(later);
  EXPECT_GT(*later, *t);
}
