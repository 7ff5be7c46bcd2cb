// The phone record: who counts as a phone and for how long, and "/api/status" that shows it.
#include "stores/phones.h"
#include "stores/phones_ua.h"
#include "testutil.h"
#include "api/pairing.h"
#include "base/clock.h"
#include "base/globals.h"
#include "base/jsonfile.h"

#include <string>
#include <vector>

using namespace kivo;

namespace {

using namespace std::chrono_literals;

// setMonoClock points monoClock reads at readFakeNow, so a test moves time by adding to fakeNow.
monoClock::time_point fakeNow;
monoClock::time_point readFakeNow() { return fakeNow; }

class phoneRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetPhoneRecord();
    fakeNow = monoClock::now();
    setMonoClock(readFakeNow);
  }
  void TearDown() override {
    // The real clock is restored before any other test runs.
    setMonoClock(nullptr);
    resetPhoneRecord();
  }
  // Builds a request with only a method, a peer address and, if given, the X-Kivo-Device header.
  static request from(const std::string& addr, const char* device = nullptr) {
    request r;
    r.method = "GET";
    r.remoteAddr = addr;
    if (device) r.headers.set("X-Kivo-Device", device);
    return r;
  }
};

// A phone is active while less than eight seconds have passed. 8s − 1ns is active and 8s is not,
// so the bound is strict.
TEST_F(phoneRecordTest, presenceLastsLessThanEightSeconds) {
  const monoClock::time_point t = fakeNow;
  struct presenceCase {
    const char* name;
    bool seen;
    monoClock::duration since;
    bool want;
  };
  const presenceCase cases[] = {
      {"never seen", false, 0s, false},
      {"just now", true, 0s, true},
      {"seven seconds ago", true, 7s, true},
      {"a moment before eight seconds", true, 8s - 1ns, true},
      {"eight seconds ago", true, 8s, false},
      {"an hour ago", true, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phoneState p;
    p.seen = c.seen;
    p.lastSeen = t;
    EXPECT_EQ(isPhoneActive(p, t + c.since), c.want);
  }
}

TEST_F(phoneRecordTest, phonesUpdateTheRecordAndTheLaptopNever) {
  EXPECT_FALSE(readPhone().seen);
  EXPECT_EQ(readPhone().name, "");

  struct step {
    request r;
    const char* wantName;
    bool counted;
  };
  const step steps[] = {
      {from("127.0.0.1:50000", "Laptop itself"), "", false},
      {from("192.168.1.20:40000", "Pixel 8"), "Pixel 8", true},
      {from("[::1]:50001", "Loopback six"), "Pixel 8", false},
      {from("127.8.9.10:1"), "Pixel 8", false},
      {from("192.168.1.21:40001"), "Phone (browser)", true},
      {from("192.168.1.20:40002", "Pixel 8"), "Pixel 8", true},
      {from("192.168.1.20:40003", ""), "Phone (browser)", true},
      {from("[fe80::1]:40004", "Tablet"), "Tablet", true},
  };
  monoClock::time_point lastCounted{};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " from " + steps[i].r.remoteAddr);
    // Every step is one second apart, so lastSeen shows exactly which step last counted.
    fakeNow += 1s;
    notePhone(steps[i].r);
    if (steps[i].counted) lastCounted = fakeNow;
    phoneState p = readPhone();
    EXPECT_EQ(p.name, steps[i].wantName);
    // The phone is seen once any counted step has happened, and never before.
    EXPECT_EQ(p.seen, lastCounted != monoClock::time_point{});
    if (p.seen) {
      EXPECT_EQ(p.lastSeen, lastCounted);
    }
  }
}

// The name is the model from the Android part of the user agent, when one is given, followed by
// the browser. Otherwise the system name is used. A model hidden as "K" or one containing markup
// falls back to "Android", and an unrecognised agent gets "Phone (browser)".
TEST(browserPhoneName, namesAPhoneAfterItsModelOrSystemAndItsBrowser) {
  const struct {
    const char* what;
    const char* ua;
    const char* want;
  } cases[] = {
      {"Pixel with Chrome", "Mozilla/5.0 (Linux; Android 14; Pixel 8 Build/AP1A.240305.019) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Mobile Safari/537.36", "Pixel 8's Chrome"},
      {"Chrome that hides the model", "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile Safari/537.36", "Android Chrome"},
      {"Samsung's own browser", "Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36", "SM-S918B's Samsung Internet"},
      {"Firefox on Android", "Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0", "Android Firefox"},
      {"iPhone Safari", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1", "iPhone Safari"},
      {"Chrome on an iPhone", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/123.0 Mobile/15E148 Safari/604.1", "iPhone Chrome"},
      {"Edge on an iPad", "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) EdgiOS/123.0 Mobile/15E148 Safari/605.1.15", "iPad Edge"},
      {"headless Chromium on Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 Safari/537.36", "Linux Chrome"},
      {"WebKitGTK", "Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "Linux Safari"},
      {"Edge on Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0", "Windows Edge"},
      {"a model with markup", "Mozilla/5.0 (Linux; Android 14; <b>x</b>) Chrome/1.0 Mobile Safari/537.36", "Android Chrome"},
      {"a program of its own", "okhttp/4.12.0", "Phone (browser)"},
      {"nothing", "", "Phone (browser)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(browserPhoneName(c.ua), c.want);
  }
}

// Phones are told apart by address and browser; each keeps the name its user gave it, the app's
// own name wins, and a phone not seen for a quarter of an hour leaves the list.
TEST_F(phoneRecordTest, phonesSeenAreToldApartAndNamed) {
  // Builds a phone request with a user agent, plus an optional cookie and device header.
  auto browser = [](const std::string& addr, const char* ua, const char* cookie = nullptr, const char* device = nullptr) {
    request r = from(addr, device);
    r.headers.set("User-Agent", ua);
    if (cookie) r.headers.set("Cookie", cookie);
    return r;
  };
  const char* chrome = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0 Mobile Safari/537.36";
  const char* safari = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1";
  auto names = [] {
    std::vector<std::string> out;
    for (auto const& p : phonesSeen()) out.push_back(p.name + (p.active ? " (active)" : "") + (p.did.empty() ? "" : " · " + p.did));
    return out;
  };
  notePhone(browser("192.168.1.20:1", chrome));
  fakeNow += 1s;
  notePhone(browser("192.168.1.20:2", safari));
  // The same address with two browsers is listed as two phones, each named from its user agent.
  EXPECT_EQ(names(), (std::vector<std::string>{"iPhone Safari (active)", "Pixel 8's Chrome (active)"}));

  fakeNow += 1s;
  // The kivo_name cookie is percent-decoded into the name the user gave.
  request renamed = browser("192.168.1.20:3", safari, "kivo=k; kivo_name=Ana%E2%80%99s%20phone");
  notePhone(renamed);
  // The phone's last action is shown after its name.
  notePhoneDid(renamed, "Sent note.txt");
  EXPECT_EQ(phoneNameOf(renamed), "Ana\u2019s phone");
  EXPECT_EQ(names(), (std::vector<std::string>{"Ana\u2019s phone (active) · Sent note.txt", "Pixel 8's Chrome (active)"}));
  EXPECT_EQ(readPhone().name, "Ana\u2019s phone") << "the status names the phone last seen";
  // The app's device header wins over a name set in the cookie.
  EXPECT_EQ(phoneNameOf(browser("192.168.1.20:4", safari, "kivo_name=Ana", "Kivo app on Pixel")), "Kivo app on Pixel");
  EXPECT_EQ(phoneNameOf(browser("192.168.1.20:4", safari, "kivo_name=%20%0A%20")), "iPhone Safari") << "a blank name is no name";
  // A long name is cut to 60 characters, so 80 x's become 60.
  EXPECT_EQ(phoneNameOf(browser("192.168.1.20:4", safari, ("kivo_name=" + std::string(80, 'x')).c_str())), std::string(60, 'x'));

  // Twelve seconds after the last request, the phones are still listed but no longer active. A
  // quarter of an hour later, both are dropped.
  fakeNow += 10s;
  EXPECT_EQ(names(), (std::vector<std::string>{"Ana\u2019s phone · Sent note.txt", "Pixel 8's Chrome"}));
  fakeNow += 15min;
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// Which phone sent a received file is kept in the data folder and read back at start.
TEST_F(dataDirTest, sendersOfReceivedFilesAreKept) {
  // resetPhoneRecord also clears the senders held in memory, as the empty answer after the second
  // reset shows.
  resetPhoneRecord();
  spit(file("report.pdf"), "x");  // a sender is kept for a name that is there
  request r;
  r.remoteAddr = "192.168.1.30:5";
  r.headers.set("X-Kivo-Device", "Office tablet");
  noteSender(r, "report.pdf");
  request laptop;
  laptop.remoteAddr = "127.0.0.1:5";
  // A request from the laptop's own loopback address records no sender.
  noteSender(laptop, "dropped.txt");
  EXPECT_EQ(senderOf("report.pdf"), "Office tablet");
  EXPECT_EQ(senderOf("dropped.txt"), "") << "the laptop sends nothing to itself";
  resetPhoneRecord();
  EXPECT_EQ(senderOf("report.pdf"), "");
  // loadSenders reads back what noteSender stored in the data folder.
  loadSenders();
  EXPECT_EQ(senderOf("report.pdf"), "Office tablet");
  spit(file(".senders.json"), "[not an object");
  // A damaged senders file leaves the senders already in memory unchanged.
  loadSenders();
  EXPECT_EQ(senderOf("report.pdf"), "Office tablet") << "a damaged file changes nothing";
  resetPhoneRecord();
}

// ---- "/api/status" through the route table ----

}  // namespace
