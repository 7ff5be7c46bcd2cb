// The route table, its guards, the key, and the handlers of start-up, through a real server.
#include "testutil.h"
#include "stores/identity.h"
#include "program/routes.h"

#include "stores/phones.h"
#include "base/globals.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "api/pairing.h"
#include "http/reply.h"
#include "stores/settings.h"


#include <atomic>
#include <chrono>
#include <filesystem>

using namespace kivo;

using namespace std::chrono_literals;


namespace {

const std::string kKey = "Ab3-_xYz9QwE";

class routesTest : public routesServerTest {
 protected:
  routesTest() : routesServerTest(kKey) {}
  void prepare() override {
    gID = "0123456789ab";
    gName = "Test Laptop";
    gCode = "042917";
    resetPhoneRecord();
    resetPairLimiter();
    resetSettingsStores();
    loadSettings();
    loadStats();
  }
  reply get(const std::string& target, bool phone = false, const headerList& h = {}) {
    return call(srv->port, "GET", target, "", h, phone);
  }
  reply post(const std::string& target, const std::string& body = "", bool phone = false, const headerList& h = {}) {
    return call(srv->port, "POST", target, body, h, phone);
  }
};

bool isKeyMissingPage(const reply& r) {
  return r.status == 403 && r.head("Content-Type") == "text/html; charset=utf-8" &&
         r.body.find("This link is missing its key.<br>Scan the QR code on your laptop again.") != std::string::npos;
}

bool isForbidden(const reply& r) {
  return r.status == 403 && r.body == "Forbidden\n" && r.head("Content-Type") == "text/plain; charset=utf-8" &&
         r.head("X-Content-Type-Options") == "nosniff";
}

}  // namespace

TEST_F(routesTest, accessKeyGuard) {
  SKIP_WITHOUT_PHONE_ADDR();
  struct {
    const char* name;
    std::string target;
    headerList headers;
    bool pass;
  } cases[] = {
      {"key in the query", "/api/info?k=" + kKey, {}, true},
      {"key in the cookie", "/api/info", {{"Cookie", "other=1; kivo=" + kKey}}, true},
      {"wrong query, right cookie", "/api/info?k=wrongwrong12", {{"Cookie", "kivo=" + kKey}}, false},
      {"prefix of the key", "/api/info?k=" + kKey.substr(0, 11), {}, false},
      {"key plus a byte", "/api/info?k=" + kKey + "x", {}, false},
      {"empty key", "/api/info?k=", {}, false},
      {"no key", "/api/info", {}, false},
      {"unknown path without key", "/no/such/thing", {}, false},
      {"key in another case", "/api/info?k=aB3-_XyZ9qWe", {}, false},
  };
  for (auto& c : cases) {
    reply r = get(c.target, true, c.headers);
    if (c.pass) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.head("Content-Type"), "application/json") << c.name;
    } else {
      EXPECT_TRUE(isKeyMissingPage(r)) << c.name << ": " << r.status << " " << r.body;
    }
  }
  // a path nobody names, with the key, is the page handler's 404
  reply r = get("/no/such/thing?k=" + kKey, true);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(get("/index.html?k=" + kKey).status, 404);
}

TEST_F(routesTest, laptopOnlyGuard) {
  SKIP_WITHOUT_PHONE_ADDR();
  const std::string k = "?k=" + kKey;
  EXPECT_TRUE(isForbidden(post("/api/show" + k, "", true))) << "phone with key and POST";
  EXPECT_TRUE(isForbidden(get("/api/show" + k))) << "laptop with GET";
  EXPECT_TRUE(isForbidden(call(srv->port, "post", "/api/show" + k))) << "method case matters";
  EXPECT_TRUE(isKeyMissingPage(post("/api/show"))) << "laptop without key";
  EXPECT_TRUE(isForbidden(post("/api/show", "", true))) << "phone without key: the peer is tested first";
  reply ok = post("/api/show" + k);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.head("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(routesTest, publicRoutesNeverTouchThePhoneRecord) {
  SKIP_WITHOUT_PHONE_ADDR();
  reply r = post("/api/pair?code=999999", "", true, {{"X-Kivo-Device", "Pixel"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(readPhone().seen);
  // a guarded request from the phone does, and one without the header resets the name
  get("/api/info?k=" + kKey, true, {{"X-Kivo-Device", "Pixel"}});
  EXPECT_EQ(readPhone().name, "Pixel");
  get("/api/info?k=" + kKey, true);
  EXPECT_EQ(readPhone().name, "Phone (browser)");
  // a refused request leaves it alone
  resetPhoneRecord();
  get("/api/info?k=bad", true, {{"X-Kivo-Device", "Other"}});
  EXPECT_FALSE(readPhone().seen);
  // and the laptop's own requests never count
  get("/api/info?k=" + kKey, false, {{"X-Kivo-Device", "Laptop"}});
  EXPECT_FALSE(readPhone().seen);
}

TEST_F(routesTest, statusShowsThePhoneAndPairing) {
  SKIP_WITHOUT_PHONE_ADDR();
  json s = json::parse(get("/api/status?k=" + kKey).body);
  EXPECT_EQ(s, json::parse(R"({"paired":false,"phone":false,"phoneName":""})"));
  ASSERT_EQ(post("/api/pair?code=042917", "", true).status, 200);
  get("/api/info?k=" + kKey, true, {{"X-Kivo-Device", "Galaxy"}});
  s = json::parse(get("/api/status?k=" + kKey).body);
  EXPECT_EQ(s, json::parse(R"({"paired":true,"phone":true,"phoneName":"Galaxy"})"));
}

TEST_F(routesTest, pairingOverHTTP) {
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

TEST_F(routesTest, thePairedMarkIsReadableByAll) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  SKIP_WITHOUT_PHONE_ADDR();
  ASSERT_EQ(post("/api/pair?code=042917", "", true).status, 200);
  EXPECT_EQ(modeOf(file(".paired")), 0644);
}

TEST_F(routesTest, infoAndJSONReplies) {
  gName = "<Bob's & \"Laptop\">";
  reply r = get("/api/info?k=" + kKey);
  EXPECT_EQ(r.body, "{\"id\":\"0123456789ab\",\"name\":\"\\u003cBob's \\u0026 \\\"Laptop\\\"\\u003e\",\"version\":\"2.3.0\"}\n");
  EXPECT_EQ(r.head("Content-Type"), "application/json");
  EXPECT_EQ(r.head("Cache-Control"), "no-store");
}

TEST_F(routesTest, settingsOnlyTheLaptopChanges) {
  SKIP_WITHOUT_PHONE_ADDR();
  const std::string t = "/api/settings?k=" + kKey;
  EXPECT_EQ(get(t).body, "{\"onboarded\":false,\"clipboard\":true}\n");

  EXPECT_EQ(post(t, R"({"onboarded":true})").body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(slurp(file(".settings.json")), "{\"onboarded\":true,\"clipboard\":true}");

  removeFile(file(".settings.json"));
  EXPECT_EQ(post(t, R"({"clipboard":false})", true).body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(fileExists(file(".settings.json")), false) << "a phone's post writes nothing";

  EXPECT_EQ(post(t, "not json").body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(slurp(file(".settings.json")), "{\"onboarded\":true,\"clipboard\":true}") << "rewritten all the same";

  // a body over 64 KiB is refused whole, and one nested past any record's need too; neither
  // changes or writes anything
  removeFile(file(".settings.json"));
  std::string padded = R"({"clipboard":false, "pad":")" + std::string(70000, 'x') + "\"}";
  reply big = post(t, padded);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "settings too large\n");
  reply deep = post(t, R"({"clipboard":false,"x":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, "bad settings\n");
  EXPECT_EQ(fileExists(file(".settings.json")), false);
  std::string fits = R"({"clipboard":false, "pad":")";
  fits += std::string(65536 - fits.size() - 2, 'x') + "\"}";
  EXPECT_EQ(post(t, fits).body, "{\"onboarded\":true,\"clipboard\":false}\n") << "exactly 64 KiB is read whole";
}

TEST_F(routesTest, statsStartAtZeroSinceNow) {
  json s = json::parse(get("/api/stats?k=" + kKey).body);
  EXPECT_EQ(s["toPhoneBytes"], 0);
  EXPECT_EQ(s["fromPhoneFiles"], 0);
  EXPECT_NEAR(s["since"].get<double>(), static_cast<double>(time(nullptr)), 5);
  addStats(true, 1000, 1);
  EXPECT_EQ(json::parse(get("/api/stats?k=" + kKey).body)["toPhoneBytes"], 1000);
}

TEST_F(routesTest, quitAnswersByeThenEnds) {
  static std::atomic<int> status{-1};
  auto saved = gQuit;
  gQuit = [](int s) { status = s; };
  auto t0 = std::chrono::steady_clock::now();
  reply r = post("/api/quit?k=" + kKey);
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(status.load(), -1) << "the answer comes first";
  waitUntil(3s, [] { return status.load() >= 0; });
  EXPECT_EQ(status.load(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  gQuit = saved;
}

TEST(guards, isLoopbackPeer) {
  struct {
    const char* addr;
    bool host;
  } cases[] = {
      {"127.0.0.1:5000", true},      {"127.255.1.2:1", true},      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:9", true}, {"192.168.1.5:5000", false}, {"10.0.0.1:1", false},
      {"[::2]:80", false},           {"[fe80::1%lo]:80", false},   {"[::1%lo]:80", false},
      {"127.0.0.1", false},          {"::1:80", false},            {"", false},
      {"localhost:80", false},       {"127.0.0.01:80", false},     {"[::1]", false},
      {"[::1]x80", false},
  };
  for (auto& c : cases) EXPECT_EQ(isLoopbackPeer(c.addr), c.host) << c.addr;
}

TEST(keys, base64urlAndRandHex) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  EXPECT_EQ(base64url("\xfb\xff\xbf"), "-_-_");
  std::string h = randHex(6);
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randHex(6), h);
}

class keyFileTest : public dataDirTest {};

TEST_F(keyFileTest, loadDeviceKey) {
  // missing: a new 12-character key, kept across starts
  std::string k = loadDeviceKey();
  EXPECT_EQ(k.size(), 12u);
  EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(loadDeviceKey(), k);

  spit(file(".kivo_key"), "  1234567\n");
  std::string fresh = loadDeviceKey();
  EXPECT_EQ(fresh.size(), 12u) << "7 characters are too short";
  EXPECT_EQ(slurp(file(".kivo_key")), fresh);

  spit(file(".kivo_key"), "abcdefghij0123456789\n");
  EXPECT_EQ(loadDeviceKey(), "abcdefghij0123456789");
}

TEST_F(keyFileTest, aNewKeyIsTheOwnersAlone) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  loadDeviceKey();
  EXPECT_EQ(modeOf(file(".kivo_key")), 0600);
}

TEST_F(keyFileTest, unwritableFolderStillGivesAKey) {
  namespace fs = std::filesystem;
  if (folderModesBind()) {
    fs::permissions(fsPath(dir), fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    // a folder that does not exist stands in for one this process cannot write
    gDataDir = dir + "/missing/deeper";
  }
  std::string a = loadDeviceKey(), b = loadDeviceKey();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_NE(a, b) << "nothing was stored, so each start makes another";
  fs::permissions(fsPath(dir), fs::perms::owner_all);
}
