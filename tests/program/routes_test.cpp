// The route table and its guards, and the quit handler that lives beside them, through a real server.
#include "testutil.h"
#include "program/routes.h"
#include "api/quit.h"

#include "stores/phones.h"
#include "base/globals.h"
#include "api/clip.h"
#include "api/pairing.h"
#include "http/reply.h"
#include "stores/settings.h"


#include <atomic>
#include <chrono>

using namespace kivo;

using namespace std::chrono_literals;


namespace {

// The key the server is built with. The guard cases derive their near-misses from it: a prefix,
// one extra byte, and the same letters in another case.
const std::string kKey = "Ab3-_xYz9QwE";

class routesTest : public routesServerTest {
 protected:
  routesTest() : routesServerTest(kKey) {}
  // Resets every global the routes read, so each test starts with the same identity, pair code,
  // empty phone record, clip and settings. Pairing code 042917 is the one the foreign-name cases
  // post.
  void prepare() override {
    gID = "0123456789ab";
    gName = "Test Laptop";
    setPairCode("042917");
    resetPhoneRecord();
    resetPairLimiter();
    resetClip();
    resetSettingsStores();
    loadSettings();
  }
};

// The missing-key refusal is an HTML 403 page. It is told apart from isForbidden's plain-text 403
// so a test can see which guard refused.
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
  // The third argument of get is true for a request from the phone's address. Keys match only
  // exactly, and a wrong key in the query is not rescued by a right one in the cookie.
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
  // With the key, a path no route names, /index.html included, falls through to the page handler's
  // 404.
  EXPECT_EQ(get("/index.html?k=" + kKey).status, 404);
}

// /api/show needs three things: a laptop peer, a method spelled exactly "POST", and the key.
TEST_F(routesTest, laptopOnlyGuard) {
  SKIP_WITHOUT_PHONE_ADDR();
  const std::string k = "?k=" + kKey;
  EXPECT_TRUE(isForbidden(post("/api/show" + k, "", true))) << "phone with key and POST";
  EXPECT_TRUE(isForbidden(get("/api/show" + k))) << "laptop with GET";
  EXPECT_TRUE(isForbidden(call(srv->port, "post", "/api/show" + k))) << "method case matters";
  EXPECT_TRUE(isKeyMissingPage(post("/api/show"))) << "laptop without key";
  // The phone without a key gets Forbidden, while the laptop without a key (the line above) gets
  // the key page. Together they show the peer is checked before the key.
  EXPECT_TRUE(isForbidden(post("/api/show", "", true))) << "phone without key: the peer is tested first";
  reply ok = post("/api/show" + k);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.head("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(routesTest, publicRoutesNeverTouchThePhoneRecord) {
  SKIP_WITHOUT_PHONE_ADDR();
  // A wrong pairing code from the phone is refused and must leave the phone unrecorded.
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

// A request is judged by the names it carries before any route: a Host that is not this laptop
// gets 421 (a rebound DNS name reaches no route, public ones included), and a request another web
// page sent may navigate but never act, the key in its cookie notwithstanding.
TEST_F(routesTest, foreignNamesAndPagesAreRefusedBeforeAnyRoute) {
  // The Host must name this server's own port. "localhost:9000" is refused even though the name is
  // ours.
  const std::string port = std::to_string(srv->port);
  const std::string own = "http://localhost:" + port;
  struct {
    const char* name;
    std::string method, target, host;
    headerList headers;
    int status;
    bool acted;  // the clipboard post was stored
  } cases[] = {
      {"ping by address", "GET", "/ping", "127.0.0.1:" + port, {}, 200, false},
      {"ping by localhost", "GET", "/ping", "localhost:" + port, {}, 200, false},
      {"ping by a rebound name", "GET", "/ping", "attacker.example:" + port, {}, 421, false},
      {"pairing by a rebound name", "POST", "/api/pair?code=042917", "attacker.example:" + port, {}, 421, false},
      {"our name on another port", "GET", "/ping", "localhost:9000", {}, 421, false},
      {"the app posts without Origin", "POST", "/api/clip?k=" + kKey, "localhost:" + port, {}, 200, true},
      {"our own page posts", "POST", "/api/clip?k=" + kKey, "localhost:" + port,
       {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200, true},
      {"a page on another localhost port posts", "POST", "/api/clip", "localhost:" + port,
       {{"Origin", "http://localhost:9000"}, {"Sec-Fetch-Site", "same-site"}, {"Cookie", "kivo=" + kKey}}, 403, false},
      {"a page that sends no Origin", "POST", "/api/clip", "localhost:" + port,
       {{"Sec-Fetch-Site", "same-site"}, {"Cookie", "kivo=" + kKey}}, 403, false},
      {"another page reads the list", "GET", "/api/list", "localhost:" + port,
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Cookie", "kivo=" + kKey}}, 403, false},
      {"a link from another page opens ours", "GET", "/api/info", "localhost:" + port,
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Cookie", "kivo=" + kKey}}, 200, false},
  };
  for (auto& c : cases) {
    // The clip is cleared for each case, so a store from an earlier case cannot count as this
    // one's action.
    resetClip();
    // The request is written by hand so Host, Origin and the Sec-Fetch headers can be set freely.
    // A POST carries "forged", whose presence in the clip shows the handler ran.
    std::string wire = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    for (auto const& [k, v] : c.headers) wire += k + ": " + v + "\r\n";
    std::string body = c.method == "POST" ? "forged" : "";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connectTo(srv->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRaw(fd, wire));
    reply r;
    EXPECT_TRUE(readReply(fd, r)) << c.name;
    closeConnection(fd);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(getClip().text == "forged", c.acted) << c.name;
  }
}

TEST_F(routesTest, quitAnswersByeThenEnds) {
  // The status is static so the captureless lambda below can reach it. -1 marks "not yet called".
  static std::atomic<int> status{-1};
  auto saved = gQuit;
  gQuit = [](int s) { status = s; };
  auto t0 = std::chrono::steady_clock::now();
  reply r = post("/api/quit?k=" + kKey);
  EXPECT_EQ(r.body, "bye");
  // The reply must arrive before gQuit is called.
  EXPECT_EQ(status.load(), -1) << "the answer comes first";
  waitUntil(3s, [] { return status.load() >= 0; });
  EXPECT_EQ(status.load(), 0);
  // At least 290 ms pass between the request and the quit, so the handler waits after answering.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  // The real handler is restored so later tests quit normally.
  gQuit = saved;
}

