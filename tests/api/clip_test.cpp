// The clipboard bridge: "/api/clip" and its record, and the watcher against a real X clipboard
// (Xvfb, with xclip as the other program).
#include "testutil.h"
#include "xvfb.h"

#include "api/clip.h"
#include "base/globals.h"
#include "http/reply.h"
#include "stores/settings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

using namespace kivo;

using namespace std::string_literals;

namespace {

const std::string kKey = "Clip-Key-123";

class clipTest : public routesServerTest {
 protected:
  clipTest() : routesServerTest(kKey) {}
  void prepare() override {
    resetClip();
    resetSettingsStores();
    loadSettings();
  }
  reply get(bool phone = false) { return call(srv->port, "GET", "/api/clip?k=" + kKey, "", {}, phone); }
  reply post(const std::string& body, bool phone = false) {
    return call(srv->port, "POST", "/api/clip?k=" + kKey, body, {}, phone);
  }
  json getJSON() { return json::parse(get().body, nullptr, false); }
  void setBridge(bool on) {
    reply r = call(srv->port, "POST", "/api/settings?k=" + kKey, on ? "{\"clipboard\":true}" : "{\"clipboard\":false}");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(getSettings().clipboard, on);
  }
};

}  // namespace

TEST_F(clipTest, recordBeforeAnyChange) {
  reply r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.head("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"at\":-62135596800,\"from\":\"\",\"seq\":0,\"text\":\"\"}\n");
}

TEST_F(clipTest, phonePosts) {
  SKIP_WITHOUT_PHONE_ADDR();
  // an empty body changes nothing
  reply r = post("", true);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(getClip().seq, 0);

  // blank text is stored as it is; only the watcher trims
  time_t before = time(nullptr);
  post("   ", true);
  clipRecord c = getClip();
  EXPECT_EQ(c.seq, 1);
  EXPECT_EQ(c.text, "   ");
  EXPECT_EQ(c.from, "phone");
  EXPECT_GE(c.at, before);

  // the same text again moves nothing
  setClip("<b>caf\xc3\xa9</b> & more", "laptop");
  int64_t at = getClip().at;
  post("<b>caf\xc3\xa9</b> & more", true);
  c = getClip();
  EXPECT_EQ(c.seq, 2);
  EXPECT_EQ(c.from, "laptop");
  EXPECT_EQ(c.at, at);
  EXPECT_EQ(get().body, "{\"at\":" + std::to_string(at) +
                            ",\"from\":\"laptop\",\"seq\":2,\"text\":\"\\u003cb\\u003ecaf\xc3\xa9\\u003c/b\\u003e \\u0026 more\"}\n");
}

TEST_F(clipTest, postedBodiesAreCutAndKeptText) {
  struct {
    const char* name;
    std::string body;
    std::string stored;
  } cases[] = {
      {"3 MiB: the first 1 MiB", std::string(3 << 20, 'x'), std::string(1 << 20, 'x')},
      {"cut inside a character", std::string((1 << 20) - 1, 'y') + "\xc3\xa9", std::string((1 << 20) - 1, 'y') + "\xef\xbf\xbd"},
      {"invalid bytes", "a\xff" "b\xc0", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"inner NUL", "left\0right"s, "left\0right"s},
  };
  for (auto& c : cases) {
    reply r = post(c.body);
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.name;
    EXPECT_EQ(getClip().text, c.stored) << c.name;
    json v = getJSON();
    EXPECT_TRUE(v.is_object()) << c.name;
  }
}

// A post whose body is not whole changes nothing: the peer hears 400 (or 501 for a framing we
// cannot read whole) if it still listens, and the clipboard keeps what it had.
TEST_F(clipTest, postsThatAreNotWholeAreNeverStored) {
  setClip("kept", "laptop");
  const std::string head = "POST /api/clip?k=" + kKey + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct {
    const char* name;
    std::string wire;
    int status;
  } cases[] = {
      {"7 of 100 bytes, then the end", head + "Content-Length: 100\r\n\r\npartial", 400},
      {"chunked, cut inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n10\r\npartial", 400},
      {"chunked, no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n", 400},
      {"chunked, a size that is no number", head + "Transfer-Encoding: chunked\r\n\r\n7\r\npartial\r\nzz\r\nx\r\n0\r\n\r\n",
       400},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n7\r\npartial\r\n0\r\n\r\n", 501},
      {"chunked twice: no framing at all", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
  };
  for (auto& c : cases) {
    int fd = connectTo(srv->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRaw(fd, c.wire));
    endSending(fd);
    reply r;
    EXPECT_TRUE(readReply(fd, r)) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    closeConnection(fd);
    EXPECT_EQ(getClip().text, "kept") << c.name;
    EXPECT_EQ(getClip().seq, 1) << c.name;
  }
  // the same post whole is stored
  EXPECT_EQ(post("partial").status, 200);
  EXPECT_EQ(getClip().text, "partial");
}

TEST_F(clipTest, bridgeOffStoresNothing) {
  setBridge(false);
  for (const char* method : {"GET", "POST", "PUT"}) {
    reply r = call(srv->port, method, "/api/clip?k=" + kKey, "text while off");
    EXPECT_EQ(r.body, "{\"off\":true}\n") << method;
  }
  EXPECT_EQ(getClip().seq, 0);
  setBridge(true);
  EXPECT_EQ(getJSON()["seq"], 0);
}

// ---- against the X clipboard ----

namespace {

class xClipTest : public clipTest {
 protected:
  void prepare() override {
    if (!xvfb::onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    if (!xvfb::onPath("xclip")) GTEST_SKIP() << "xclip is not installed";
    std::string why;
    ASSERT_TRUE(xvfb::start(&why) && xvfb::startWindow(&why)) << why;
    clipTest::prepare();
    last = clipboardSequence();
  }
  // Another program takes the clipboard with text. Returns once the X server has made it the
  // owner: xclip leaves that to the half that stays in the background.
  void copy(const std::string& text) {
    uint32_t before = clipboardSequence();
    spit(file("copy"), text);
    ASSERT_EQ(system(("xclip -selection clipboard -i < '" + file("copy") + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] {
      uint32_t now = clipboardSequence();
      return now != before && now != gOwnClipSeq.load();
    })) << "xclip never became the owner";
  }
  // Posts text as a phone does. Returns once the X server has made the window the owner: the
  // write on the window's thread returns before that.
  reply postToClipboard(const std::string& text) {
    uint32_t own = gOwnClipSeq.load();
    reply r = post(text);
    EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return gOwnClipSeq.load() != own; }))
        << "the window never became the owner";
    return r;
  }
  std::string paste() {
    std::string out;
    FILE* p = popen("xclip -selection clipboard -o 2>/dev/null", "r");
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }
  // The watcher's next look once the clipboard's owner has changed.
  bool nextLook() {
    EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return clipboardSequence() != last; }))
        << "no owner change came in";
    return clipWatchStep(&last);
  }
  uint32_t last = 0;
};

}  // namespace

TEST_F(xClipTest, laptopCopyIsSharedOnceAsLaptop) {
  std::string text = "copied on the laptop \xe2\x9c\x93";
  copy(text);
  EXPECT_TRUE(nextLook());
  json v = getJSON();
  EXPECT_EQ(v["text"], text);
  EXPECT_EQ(v["from"], "laptop");
  EXPECT_EQ(v["seq"], 1);
  // the same text copied again is a new owner but no new text
  copy(text);
  EXPECT_FALSE(nextLook());
  EXPECT_EQ(getJSON()["seq"], 1);
  // nothing moved: nothing to take
  EXPECT_FALSE(clipWatchStep(&last));
}

TEST_F(xClipTest, phoneTextLandsOnTheClipboardWithoutEcho) {
  std::string text = "from the phone \xf0\x9f\x93\xb1";
  EXPECT_EQ(postToClipboard(text).body, "{\"ok\":true}\n");
  EXPECT_EQ(paste(), text);
  EXPECT_FALSE(nextLook());
  // recognised as the program's own write, not just as the same text
  EXPECT_EQ(gOwnClipSeq.load(), last);
  json v = getJSON();
  EXPECT_EQ(v["from"], "phone");
  EXPECT_EQ(v["seq"], 1);

  // the user copies something else afterwards: that is shared
  copy("the user's own text");
  EXPECT_TRUE(nextLook());
  EXPECT_EQ(getJSON()["from"], "laptop");

  // the same text posted again still goes onto the clipboard
  postToClipboard("the user's own text");
  EXPECT_EQ(getClip().seq, 2);
  copy("something else");
  nextLook();
  postToClipboard("the user's own text");
  EXPECT_EQ(paste(), "the user's own text");
}

TEST_F(xClipTest, bridgeOffMovesNothingEitherWay) {
  setBridge(false);
  copy("secret");
  EXPECT_FALSE(nextLook());
  EXPECT_EQ(post("from a phone").body, "{\"off\":true}\n");
  EXPECT_EQ(paste(), "secret");
  // what was copied while off is not picked up later
  setBridge(true);
  EXPECT_FALSE(clipWatchStep(&last));
  EXPECT_EQ(getJSON()["seq"], 0);
}

TEST_F(xClipTest, unusualClipboardTexts) {
  struct {
    const char* name;
    std::string copied;
    bool taken;
    std::string shared;
  } cases[] = {
      {"inner NUL: the part before it", "before\0after"s, true, "before"},
      {"blank", " \n\t ", false, ""},
      {"exactly 2 MiB", std::string(2 << 20, 'm'), true, std::string(2 << 20, 'm')},
      {"over 2 MiB", std::string((2 << 20) + 1, 'o'), false, ""},
  };
  for (auto& c : cases) {
    int64_t seq = getClip().seq;
    copy(c.copied);
    EXPECT_EQ(nextLook(), c.taken) << c.name;
    EXPECT_EQ(getClip().seq, c.taken ? seq + 1 : seq) << c.name;
    if (c.taken) {
      EXPECT_TRUE(getClip().text == c.shared) << c.name;
    }
  }
}

namespace {

// Another X client that owns the clipboard as a password manager does: the text, and beside it
// "x-kde-passwordManagerHint" with the given hint. It answers until another owner takes over or it
// is told to stop.
class markedOwner {
 public:
  markedOwner(std::string text, std::string hint) : text_(std::move(text)), hint_(std::move(hint)) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clip_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clip_, w_, CurrentTime);
    XSync(d_, False);
    owns_ = XGetSelectionOwner(d_, clip_) == w_;
    loop_ = std::thread([this] { serve(); });
  }
  ~markedOwner() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool owns() const { return owns_; }

 private:
  void serve() {
    Atom targets = XInternAtom(d_, "TARGETS", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom hint = XInternAtom(d_, "x-kde-passwordManagerHint", False);
    pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
    while (!stop_) {
      if (!XPending(d_)) {
        poll(&pfd, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == SelectionClear) return;
      if (ev.type != SelectionRequest) continue;
      XSelectionRequestEvent& rq = ev.xselectionrequest;
      XSelectionEvent answer{};
      answer.type = SelectionNotify;
      answer.requestor = rq.requestor;
      answer.selection = rq.selection;
      answer.target = rq.target;
      answer.time = rq.time;
      answer.property = rq.property ? rq.property : rq.target;
      if (rq.target == targets) {
        Atom list[] = {targets, utf8, hint};
        XChangeProperty(d_, rq.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
      } else if (rq.target == utf8 || rq.target == hint) {
        const std::string& v = rq.target == utf8 ? text_ : hint_;
        XChangeProperty(d_, rq.requestor, answer.property, rq.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
      } else {
        answer.property = None;
      }
      XSendEvent(d_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
      XFlush(d_);
    }
  }
  std::string text_, hint_;
  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clip_ = 0;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace

TEST_F(xClipTest, aPasswordManagersSecretIsNeverOffered) {
  struct {
    const char* hint;
    bool taken;
  } cases[] = {{"secret", false}, {"public", true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hint);
    std::string text = std::string("copied with the hint ") + c.hint;
    uint32_t before = clipboardSequence();
    markedOwner owner(text, c.hint);
    ASSERT_TRUE(owner.owns());
    ASSERT_TRUE(waitUntil(std::chrono::seconds(30), [&] { return clipboardSequence() != before; }));
    int64_t seq = getClip().seq;
    EXPECT_EQ(nextLook(), c.taken);
    EXPECT_EQ(getClip().seq, c.taken ? seq + 1 : seq);
    if (c.taken) {
      EXPECT_EQ(getClip().text, text);
    }
    EXPECT_NE(getJSON()["text"], "copied with the hint secret");
  }
}
