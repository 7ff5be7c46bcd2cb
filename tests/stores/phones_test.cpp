// The phone record: who counts as a phone and for how long, and "/api/status" that shows it.
#include "stores/phones.h"
#include "testutil.h"
#include "api/pairing.h"
#include "base/clock.h"
#include "base/globals.h"
#include "base/jsonfile.h"

using namespace kivo;

namespace {

using namespace std::chrono_literals;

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
    setMonoClock(nullptr);
    resetPhoneRecord();
  }
  static request from(const std::string& addr, const char* device = nullptr) {
    request r;
    r.method = "GET";
    r.remoteAddr = addr;
    if (device) r.headers.set("X-Kivo-Device", device);
    return r;
  }
};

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
    fakeNow += 1s;
    notePhone(steps[i].r);
    if (steps[i].counted) lastCounted = fakeNow;
    phoneState p = readPhone();
    EXPECT_EQ(p.name, steps[i].wantName);
    EXPECT_EQ(p.seen, lastCounted != monoClock::time_point{});
    if (p.seen) {
      EXPECT_EQ(p.lastSeen, lastCounted);
    }
  }
}

// ---- "/api/status" through the route table ----

}  // namespace
