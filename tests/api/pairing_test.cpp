// The pairing code and its limiter, the local time of the paired mark, and "/api/pair" and
// "/api/info" through the route table.
#include "base/globals.h"
#include "api/pairing.h"
#include "http/reply.h"
#include "testutil.h"
#include "version.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace kivo;

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

constexpr const char* kCode = "042917";

struct attempt {
  ms at;  // since the first attempt
  std::string code;
  pairVerdict want;
  int times = 1;
  std::string addr = "10.0.0.9";
};

struct limiterCase {
  const char* name;
  std::vector<attempt> attempts;
};

const pairVerdict ok = pairVerdict::ok, wrong = pairVerdict::wrong, limited = pairVerdict::limited;

class pairLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setPairCode(kCode);
    resetPairLimiter();
  }
  void TearDown() override { resetPairLimiter(); }
};

TEST_F(pairLimiterTest, fixedWindowOfEightWrongCodes) {
  const limiterCase cases[] = {
      {"the ninth attempt, even the right code, is refused until the window runs out",
       {{0s, "000000", wrong, 8},
        {1s, "000000", limited},
        {30s, kCode, limited},
        {60s, kCode, limited},
        {60s + 1ms, kCode, ok}}},
      {"a new window starts with the count at zero",
       {{0s, "000000", wrong, 8}, {61s, "000000", wrong, 8}, {62s, "000000", limited}}},
      {"a right code at count seven neither resets nor raises the count",
       {{0s, "000000", wrong, 7},
        {1s, kCode, ok},
        {2s, kCode, ok},
        {3s, "000000", wrong},
        {4s, kCode, limited}}},
      {"the window is fixed from its first attempt, not sliding",
       {{0s, "000000", wrong},
        {50s, "000000", wrong, 7},
        {55s, kCode, limited},
        {60s + 500ms, kCode, ok}}},
      {"another address is judged on its own",
       {{0s, "000000", wrong, 8}, {1s, "000000", limited}, {2s, kCode, ok, 1, "10.0.0.20"},
        {3s, "000000", wrong, 8, "10.0.0.20"}, {4s, kCode, limited, 1, "10.0.0.20"}}},
      {"only the exact code passes",
       {{0s, "", wrong},
        {0s, "04291", wrong},
        {0s, "0429170", wrong},
        {0s, " 042917", wrong},
        {0s, "42917", wrong},
        {0s, kCode, ok}}},
  };
  const auto base = monoClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPairLimiter();
    int i = 0;
    for (const auto& a : c.attempts) {
      for (int n = 0; n < a.times; ++n, ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i) + " code '" + a.code + "'");
        EXPECT_EQ(judgePair(a.code, a.addr, base + a.at), a.want);
      }
    }
  }
}

TEST_F(pairLimiterTest, concurrentAttemptsJudgeExactlyEightWrongCodes) {
  const auto now = monoClock::now();
  std::atomic<int> wrongs{0}, limits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        pairVerdict v = judgePair("999999", "10.0.0.9", now);
        (v == pairVerdict::wrong ? wrongs : limits)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongs, 8);
  EXPECT_EQ(limits, 8 * 25 - 8);
}

// Wrong codes from many addresses cannot lock the real user out: every 32 of them the code is drawn
// anew, and past the hourly ceiling the guessers are limited while a phone that sent no wrong
// code still pairs with the code the laptop shows.
TEST_F(pairLimiterTest, aFloodFromManyAddressesChangesTheCodeAndLocksOutOnlyTheGuessers) {
  const auto base = monoClock::now();
  auto guesser = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  int wrongs = 0, limits = 0;
  std::string before = pairCode();
  // 200 addresses, 8 wrong codes each every minute, for 3 minutes
  for (int minute = 0; minute < 3; ++minute) {
    for (int a = 0; a < 200; ++a) {
      for (int n = 0; n < 8; ++n) {
        // a guesser that happened on the code would pair: count it as a guess all the same
        std::string code = pairCode() == "999999" ? "999998" : "999999";
        pairVerdict v = judgePair(code, guesser(a), base + std::chrono::minutes(minute) + ms(a));
        (v == wrong ? wrongs : limits)++;
      }
    }
    EXPECT_EQ(judgePair(pairCode(), "10.0.0.77", base + std::chrono::minutes(minute) + 1s), ok)
        << "the user types the code the laptop shows now, minute " << minute;
  }
  // past the ceiling an address new to the hour has one guess: the 75 addresses not yet heard
  const int judged = static_cast<int>(kMaxWrongPerHour) + 75;
  EXPECT_EQ(wrongs, judged) << "the guesses judged stop at the hourly ceiling";
  EXPECT_EQ(limits, 3 * 200 * 8 - judged);
  EXPECT_EQ(pairCodeRotations(), judged / kRotateAfter);
  EXPECT_NE(pairCode(), before);
  std::string now = pairCode();
  EXPECT_EQ(judgePair("000001", guesser(5), base + 4min), limited);
  EXPECT_EQ(pairCode(), now) << "past the ceiling the code stays put for the user to type";
  EXPECT_EQ(judgePair(now, "10.0.0.78", base + 4min), ok);
  // the hour over, the guessers are heard again
  EXPECT_EQ(judgePair("000001", guesser(5), base + 61min), now == "000001" ? ok : wrong);
}

TEST(drawPairCode, alwaysSixDigitsWithLeadingZerosKept) {
  bool leading[10] = {};
  for (int i = 0; i < 3000; ++i) {
    std::string c = drawPairCode();
    ASSERT_EQ(c.size(), 6u) << c;
    for (char ch : c) ASSERT_TRUE(ch >= '0' && ch <= '9') << c;
    leading[c[0] - '0'] = true;
  }
  for (int d = 0; d < 10; ++d) EXPECT_TRUE(leading[d]) << "no code began with " << d;
}

struct tzCase {
  const char* tz;
  const char* want;
};

TEST(rfc3339Local, writesLocalTimeWithItsOffset) {
  if (!posixTimeZones()) GTEST_SKIP() << "TZ takes no POSIX time zone strings here";
  keptEnv tz{"TZ"};
  const tzCase cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"EST5", "2023-11-14T17:13:20-05:00"},
      {"<+0530>-5:30", "2023-11-15T03:43:20+05:30"},
      {"<-0930>9:30", "2023-11-14T12:43:20-09:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setEnv("TZ", c.tz);
    tzset();
    EXPECT_EQ(rfc3339Local(1700000000), c.want);
  }
  tz.restore();
  tzset();
}

const std::string kKey = "Ab3-_xYz9QwE";

class pairingRoutesTest : public routesServerTest {
 protected:
  pairingRoutesTest() : routesServerTest(kKey) {}
  void prepare() override {
    gID = "0123456789ab";
    gName = "Test Laptop";
    setPairCode(kCode);
    resetPairLimiter();
  }
};

TEST_F(pairingRoutesTest, pairingOverHTTP) {
  SKIP_WITHOUT_PHONE_ADDR();
  reply r = get("/api/pair?code=042917", true);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST only\n");

  r = post("/api/pair?code=042917", "", true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"0123456789ab\",\"k\":\"" + kKey + "\",\"name\":\"Test Laptop\"}\n");
  EXPECT_EQ(r.head("Cache-Control"), "no-store");
  EXPECT_TRUE(fileExists(file(".paired")));

  EXPECT_EQ(post("/api/pair", "", true).body, "Wrong code\n");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(post("/api/pair?code=1", "", true).status, 403);
  r = post("/api/pair?code=042917", "", true);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Too many wrong codes. Wait a minute.\n");
}

// One address sending wrong codes as fast as it likes, as a jammer would: it hears 429, while the
// user's own attempt from elsewhere pairs at once.
TEST_F(pairingRoutesTest, aJammerLocksOutOnlyItself) {
  SKIP_WITHOUT_PHONE_ADDR();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(post("/api/pair?code=111111", "", true).status, 403);
  for (int i = 0; i < 22; ++i) {
    EXPECT_EQ(post("/api/pair?code=111111", "", true).status, 429);
    reply r = post("/api/pair?code=" + pairCode());
    EXPECT_EQ(r.status, 200) << "try " << i << ": " << r.body;
  }
}

// "Disconnect all phones": from the laptop only; a new key at once, stored, that every phone must
// pair for again (the old one opens nothing), and a new pairing code.
TEST_F(pairingRoutesTest, disconnectingAllPhonesMakesANewKey) {
  SKIP_WITHOUT_PHONE_ADDR();
  EXPECT_EQ(get("/api/info?k=" + kKey, true).status, 200);
  EXPECT_NE(post("/api/disconnect?k=" + kKey, "", true).status, 200) << "a phone cannot cut the others off";
  EXPECT_EQ(deviceKey(), kKey);

  reply r = post("/api/disconnect?k=" + kKey);
  ASSERT_EQ(r.status, 200) << r.body;
  json v = json::parse(r.body);
  std::string fresh = v.value("k", "");
  EXPECT_EQ(fresh.size(), 12u);
  EXPECT_NE(fresh, kKey);
  EXPECT_EQ(v.value("kept", false), true);
  EXPECT_EQ(slurp(file(".kivo_key")), fresh);
  if (filesKeepModes()) {
    EXPECT_EQ(modeOf(file(".kivo_key")), 0600);
  }
  EXPECT_NE(pairCode(), kCode) << "the code the phones may have seen is gone too";
  EXPECT_EQ(get("/api/info?k=" + kKey, true).status, 403) << "the old key opens nothing";
  EXPECT_EQ(get("/api/info?k=" + fresh, true).status, 200);
  r = post("/api/pair?code=" + pairCode(), "", true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).value("k", ""), fresh) << "pairing hands out the new key";
}

TEST_F(pairingRoutesTest, thePairedMarkIsReadableByAll) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  SKIP_WITHOUT_PHONE_ADDR();
  ASSERT_EQ(post("/api/pair?code=042917", "", true).status, 200);
  EXPECT_EQ(modeOf(file(".paired")), 0644);
}

TEST_F(pairingRoutesTest, infoAndJSONReplies) {
  gName = "<Bob's & \"Laptop\">";
  reply r = get("/api/info?k=" + kKey);
  EXPECT_EQ(r.body, "{\"id\":\"0123456789ab\",\"name\":\"\\u003cBob's \\u0026 \\\"Laptop\\\"\\u003e\",\"version\":\"" +
                        std::string(kVersion) + "\"}\n");
  EXPECT_EQ(r.head("Content-Type"), "application/json");
  EXPECT_EQ(r.head("Cache-Control"), "no-store");
}

}  // namespace
