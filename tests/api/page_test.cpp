// The page with its configuration and cookie, the embedded files and the small public endpoints.
#include "testutil.h"
#include "program/routes.h"

#include "stores/phones.h"
#include "platform/assets.h"
#include "base/globals.h"
#include "api/discovery.h"
#include "http/reply.h"
#include "api/page.h"
#include "version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";
// The text in the page that the configuration JSON replaces.
const std::string kMarker = "/*CONFIG*/null";

class pageTest : public routesServerTest {
 protected:
  pageTest() : routesServerTest(kKey) {}
  // Fixed ID, name and pair code make the configuration predictable; the phone record is reset so
  // the seen check starts fresh.
  void prepare() override {
    gID = "0123456789ab";
    gName = "Test Laptop";
    setPairCode("042917");
    setPageText("<script>const CONFIG = " + kMarker + ";</script>");
    resetPhoneRecord();
  }
  // The configuration text the page received.
  static std::string configOf(const reply& r) {
    // Takes the text between the first "const CONFIG = " and the last ";</script>". Returns "" if
    // either is missing or they are out of order.
    const std::string open = "const CONFIG = ", close = ";</script>";
    size_t b = r.body.find(open), e = r.body.rfind(close);
    if (b == std::string::npos || e == std::string::npos || e < b) return "";
    return r.body.substr(b + open.size(), e - b - open.size());
  }
};

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Counts non-overlapping matches by stepping past each one.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

TEST_F(pageTest, laptopGetsCodeAndAddressesPhoneDoesNot) {
  SKIP_WITHOUT_PHONE_ADDR();
  gName = "</script><script>alert(1)</script>&";
  const std::string escapedName = "\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u0026";

  reply phone = get("/?k=" + kKey, true);
  ASSERT_EQ(phone.status, 200);
  // The phone's configuration has no pair code and no nets, and host is false.
  EXPECT_EQ(configOf(phone), "{\"host\":false,\"k\":\"" + kKey + "\",\"name\":\"" + escapedName +
                                 "\",\"version\":\"" + kVersion + "\"}");
  EXPECT_EQ(phone.head("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(phone.head("Cache-Control"), "no-store");

  reply laptop = get("/?k=" + kKey);
  ASSERT_EQ(laptop.status, 200);
  std::string cfg = configOf(laptop);
  // The laptop's configuration must begin with the pair code and host true.
  EXPECT_EQ(cfg.rfind("{\"code\":\"042917\",\"host\":true,\"k\":\"" + kKey + "\",\"name\":\"" + escapedName +
                          "\",\"nets\":",
                      0),
            0u)
      << cfg;
  EXPECT_EQ(cfg.find("</script>"), std::string::npos) << "the name must not close the script";
  ojson v = ojson::parse(cfg);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // The expected key order is alphabetical, and nets is always present, as null or an array.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "host", "k", "name", "nets", "version"}));
  EXPECT_TRUE(v["nets"].is_null() || v["nets"].is_array());
  EXPECT_EQ(v["name"], gName);
}

TEST_F(pageTest, cookieLetsLaterRequestsIn) {
  SKIP_WITHOUT_PHONE_ADDR();
  // Max-Age 31536000 is 365 × 86400 seconds, one year; HttpOnly keeps the key away from page
  // scripts.
  const std::string cookie = "kivo=" + kKey + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict";
  reply first = get("/?k=" + kKey, true);
  EXPECT_EQ(first.head("Set-Cookie"), cookie);

  // the phone comes back without "k": the cookie carries the key, and its year starts again
  reply again = get("/", true, {{"Cookie", "kivo=" + kKey}});
  EXPECT_EQ(again.status, 200);
  // Without k, the key is taken from the cookie, and the cookie is sent again.
  EXPECT_EQ(again.head("Set-Cookie"), cookie);
  EXPECT_EQ(get("/api/status", true, {{"Cookie", "kivo=" + kKey}}).status, 200);

  reply refused = get("/", true, {{"Cookie", "kivo=nottheright"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(refused.has("Set-Cookie")) << "no key, no cookie";
}

TEST_F(pageTest, onlyTheRootServesThePage) {
  // Only "/" serves the page; these near misses, including an encoded slash, get the plain 404 and
  // no cookie.
  for (const char* path : {"/index.html", "/web/index.html", "//", "/font.woff2/x", "/%2F"}) {
    reply r = get(std::string(path) + "?k=" + kKey);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_FALSE(r.has("Set-Cookie")) << path;
  }
}

TEST_F(pageTest, markerIsReplacedOnlyOnce) {
  struct {
    std::string page, before, after;
  } cases[] = {
      {"a " + kMarker + " b " + kMarker, "a ", " b " + kMarker},
      {kMarker, "", ""},
      {"no marker here /*CONFIG*/nul", "no marker here /*CONFIG*/nul", ""},
  };
  for (auto& c : cases) {
    setPageText(c.page);
    reply r = get("/?k=" + kKey);
    ASSERT_EQ(r.status, 200);
    if (c.page.find(kMarker) == std::string::npos) {
      EXPECT_EQ(r.body, c.page) << "a page without the marker goes out unchanged";
      continue;
    }
    // The text around the replacement is unchanged, and what lies between is valid JSON.
    ASSERT_EQ(r.body.compare(0, c.before.size(), c.before), 0) << r.body;
    ASSERT_GE(r.body.size(), c.before.size() + c.after.size());
    EXPECT_EQ(r.body.substr(r.body.size() - c.after.size()), c.after) << r.body;
    std::string cfg = r.body.substr(c.before.size(), r.body.size() - c.before.size() - c.after.size());
    EXPECT_TRUE(json::accept(cfg)) << cfg;
  }
}

TEST_F(pageTest, theEmbeddedPageAndFont) {
  // loadPage replaces the page text set in prepare with the embedded page.
  loadPage();
  EXPECT_EQ(pageText(), embeddedPage());
  EXPECT_EQ(count(embeddedPage(), kMarker), 1u) << "the page must hold the configuration marker exactly once";
  reply page = get("/?k=" + kKey);
  EXPECT_EQ(count(page.body, kMarker), 0u);
  EXPECT_NE(page.body.find("{\"code\":\"042917\""), std::string::npos);

  reply font = get("/font.woff2");
  ASSERT_EQ(font.status, 200);
  EXPECT_EQ(font.head("Content-Type"), "font/woff2");
  EXPECT_EQ(font.head("Cache-Control"), "max-age=31536000");
  EXPECT_EQ(font.body, embeddedFont());
  // Starts with the WOFF2 signature.
  EXPECT_EQ(font.body.substr(0, 4), "wOF2");
  EXPECT_EQ(font.body.size(), 30092u) << "Instrument Sans, latin, variable weight";
}

TEST_F(pageTest, publicEndpointsNeedNoKey) {
  SKIP_WITHOUT_PHONE_ADDR();
  gName = "Bob's <Laptop>";
  reply ping = get("/ping", true);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, beacon()) << "the same bytes the discovery sends";
  // The apostrophe is kept and the angle brackets are escaped.
  EXPECT_EQ(ping.body, "{\"id\":\"0123456789ab\",\"kivo\":1,\"name\":\"Bob's \\u003cLaptop\\u003e\",\"port\":8765}");
  EXPECT_EQ(ping.head("Content-Type"), "application/json");
  EXPECT_FALSE(ping.has("Cache-Control"));

  reply app = call(srv->port, "POST", "/api/app", "", {}, true);
  EXPECT_EQ(app.body, "{\"code\":3,\"version\":\"" + std::string(kVersion) + "\"}\n");
  EXPECT_EQ(app.head("Content-Type"), "application/json");

  reply apk = get("/app.apk", true);
  // The apk route's answer depends on whether this build embeds an app.
  if (embeddedApp().empty()) {
    EXPECT_EQ(apk.status, 404);
    EXPECT_EQ(apk.body, "The phone app is not part of this build.\n");
  } else {
    EXPECT_EQ(apk.status, 200);
    EXPECT_EQ(apk.head("Content-Type"), "application/vnd.android.package-archive");
    EXPECT_EQ(apk.head("Content-Disposition"), "attachment; filename=\"Kivo.apk\"");
    EXPECT_EQ(apk.body, embeddedApp());
  }
  EXPECT_FALSE(readPhone().seen) << "public routes never count as a phone";
}

TEST_F(pageTest, openShowsTheDataFolder) {
  SKIP_WITHOUT_PHONE_ADDR();
  // A stand-in for the desktop's opener records what it was asked to open.
  std::string bin = dir + "/bin", seen = dir + "/opened";
  mkdir(bin.c_str(), 0755);
  // The opener script writes to a .tmp file and then renames it, so the recorded file appears only
  // with its full content and the wait below cannot read it half written.
  spit(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + seen + ".tmp && mv " + seen + ".tmp " + seen + "\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  keptEnv env{"PATH"};
  setenv("PATH", (bin + ":" + env.was("PATH", "")).c_str(), 1);

  const std::string t = "/api/open?k=" + kKey;
  // A phone POST and a laptop GET are both forbidden; only a laptop POST opens the folder.
  EXPECT_EQ(call(srv->port, "POST", t, "", {}, true).body, "Forbidden\n");
  EXPECT_EQ(get(t).body, "Forbidden\n");
  reply r = call(srv->port, "POST", t);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  waitUntil(3s, [&] { return fileExists(seen); });
  env.restore();
  // The path handed to the opener is the fixture's dir.
  EXPECT_EQ(slurp(seen), dir);
}
