// The server layer on its own: framing, keep-alive, limits, bodies and bad input.
#include "testutil.h"

#include "platform/files.h"
#include "http/server.h"
#include "http/dates.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

// Echoes what it was asked and the whole body it read.
void echo(request& r, response& w) {
  std::string body;
  char buf[7777];  // an odd window size, so pieces never line up with chunk boundaries
  int64_t n;
  bool failed = false;
  while ((n = readBody(r, buf, sizeof buf)) != 0) {
    if (n < 0) {
      failed = true;
      break;
    }
    body.append(buf, static_cast<size_t>(n));
  }
  setHeader(w, "X-Method", r.method);
  setHeader(w, "X-Path", r.path);
  setHeader(w, "X-Q", query(r, "q"));
  setHeader(w, "X-Len", std::to_string(r.contentLength));
  setHeader(w, "X-Failed", failed ? "1" : "0");
  writeBody(w, body);
}

// A pause between two sends that lets the server read the first alone, most of the time: the split
// the tests mean it to meet.
constexpr std::chrono::milliseconds kSplitPause{1};

// Sends data in uneven pieces of up to most bytes, pausing now and then (one piece in pauseOneIn),
// so that the server meets it split across many reads.
bool dribble(int fd, const std::string& data, std::mt19937& rng, size_t most, unsigned pauseOneIn) {
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min<size_t>(1 + rng() % most, data.size() - at);
    if (!sendRaw(fd, data.substr(at, n))) return false;
    at += n;
    if (rng() % pauseOneIn == 0) std::this_thread::sleep_for(kSplitPause);
  }
  return true;
}

std::string bigText(size_t n) {
  std::string s(n, 'x');
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

}  // namespace

TEST(http, keepAliveAndPipelining) {
  testServer srv(echo);
  int fd = connectTo(srv.port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/one?q=" + std::to_string(i))));
    reply r;
    ASSERT_TRUE(readReply(fd, r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.head("X-Q"), std::to_string(i));
  }
  // three requests in one write, the middle one with a body
  std::string burst = rawRequest("GET", "/a") + rawRequest("POST", "/b", "hello") + rawRequest("GET", "/c");
  ASSERT_TRUE(sendRaw(fd, burst));
  const char* want[] = {"/a", "/b", "/c"};
  for (auto* p : want) {
    reply r;
    ASSERT_TRUE(readReply(fd, r));
    EXPECT_EQ(r.head("X-Path"), p);
  }
  closeConnection(fd);
}

// Each request on a kept-alive connection starts from a fresh request half and a fresh answer
// half: nothing of the previous exchange's framing, method or expectation carries over.
TEST(http, nothingCarriesOverBetweenRequestsOfOneConnection) {
  std::string big = bigText(100000);
  testServer srv([&](request& r, response& w) {
    if (r.path == "/big") return void(writeBody(w, big));
    echo(r, w);
  });
  int fd = connectTo(srv.port);
  ASSERT_GE(fd, 0);
  reply r;
  ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/big")));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.head("Transfer-Encoding"), "chunked");

  ASSERT_TRUE(sendRaw(fd, rawRequest("HEAD", "/h")));
  ASSERT_TRUE(readReply(fd, r, true));
  EXPECT_EQ(r.body, "");

  ASSERT_TRUE(sendRaw(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.status, 100);
  ASSERT_TRUE(sendRaw(fd, "abc"));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "abc");

  // a small body, no expectation: no interim answer, a collected body with its length
  ASSERT_TRUE(sendRaw(fd, rawRequest("POST", "/p", "xyz")));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "xyz");
  EXPECT_EQ(r.head("Content-Length"), "3");
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  EXPECT_EQ(r.head("X-Method"), "POST");
  EXPECT_EQ(r.head("X-Failed"), "0");
  closeConnection(fd);
}

TEST(http, http10ClosesUnlessAskedToKeepAlive) {
  testServer srv(echo);
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "GET /x HTTP/1.0\r\n\r\n"));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(closedByPeer(fd));
  closeConnection(fd);

  fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_TRUE(boost::beast::iequals(r.head("Connection"), "keep-alive"));
  ASSERT_TRUE(sendRaw(fd, "GET /y HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.head("X-Path"), "/y");
  closeConnection(fd);
}

TEST(http, slowHeaderIsCutAndIdleConnectionsEnd) {
  const serverLimits limits{200ms, 300ms};
  testServer srv(echo, limits);
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n"));
  auto cutFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByPeer(fd, 3000)) << "a header unfinished at its limit is cut, unanswered";
  EXPECT_GE(std::chrono::steady_clock::now() - cutFrom, limits.header - 50ms);
  closeConnection(fd);

  fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/a")));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByPeer(fd, 3000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  closeConnection(fd);
}

TEST(http, bodyWaitsForNoClock) {
  // The header limit must not apply to a body that arrives slowly.
  const serverLimits limits{200ms, 300ms};
  testServer srv(echo, limits);
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  // past both the header's and the idle limit: either clock, wrongly applied, would have cut it
  const auto pastBothLimits = limits.header + limits.idle;
  std::this_thread::sleep_for(pastBothLimits);
  ASSERT_TRUE(sendRaw(fd, "def"));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "abcdef");
  closeConnection(fd);
}

TEST(http, expectContinueIsAnsweredWhenTheBodyIsRead) {
  testServer srv(echo);
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  reply interim;
  ASSERT_TRUE(readReply(fd, interim));
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(sendRaw(fd, "12345"));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "12345");
  closeConnection(fd);
}

TEST(http, refusalFromTheHeaderSendsNoContinueAndCloses) {
  testServer srv([](request&, response& w) { httpError(w, 413, "too big"); });
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\nExpect: 100-continue\r\n\r\n"));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "too big\n");
  EXPECT_EQ(r.head("Connection"), "close");
  EXPECT_TRUE(closedByPeer(fd));
  closeConnection(fd);
}

TEST(http, chunkedBodiesAreDecodedWhateverTheSplit) {
  testServer srv(echo);
  std::string payload = bigText(300000);
  std::string wire;
  std::mt19937 rng(3);
  for (size_t at = 0; at < payload.size();) {
    size_t n = std::min<size_t>(1 + rng() % 20000, payload.size() - at);
    char head[32];
    snprintf(head, sizeof head, "%zx;ext=1\r\n", n);
    wire += head + payload.substr(at, n) + "\r\n";
    at += n;
  }
  wire += "0\r\nX-Trailer: t\r\n\r\n";
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // dribble the wire in uneven pieces so chunk headers straddle reads
  ASSERT_TRUE(dribble(fd, wire, rng, 3000, 8));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.head("X-Len"), "-1");
  EXPECT_EQ(r.head("X-Failed"), "0");
  EXPECT_EQ(r.body.size(), payload.size());
  EXPECT_TRUE(r.body == payload);
  // and the connection goes on
  ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/after")));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.head("X-Path"), "/after");
  closeConnection(fd);
}

TEST(http, bodyCutShortIsReportedToTheHandler) {
  std::atomic<int> failed{-1};
  testServer srv([&](request& r, response&) {
    char buf[100];
    int64_t n, total = 0;
    while ((n = readBody(r, buf, sizeof buf)) > 0) total += n;
    failed = n < 0 ? 1 : 0;
  });
  for (std::string te : {"identity", "chunked"}) {
    failed = -1;
    int fd = connectTo(srv.port);
    if (te == "chunked")
      sendRaw(fd, "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nabc");
    else
      sendRaw(fd, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
    endSending(fd);
    reply r;
    EXPECT_TRUE(readReply(fd, r)) << te << ": a peer that only half-closed still gets the answer";
    EXPECT_EQ(r.head("Connection"), "close") << te;
    EXPECT_TRUE(closedByPeer(fd)) << te;
    EXPECT_TRUE(waitUntil(1s, [&] { return failed >= 0; })) << te;
    EXPECT_EQ(failed.load(), 1) << te;
    closeConnection(fd);
  }
}

TEST(http, unreadBodiesAreDrainedOrTheConnectionEnds) {
  testServer srv([](request&, response& w) { writeBody(w, "ok"); });
  int fd = connectTo(srv.port);
  // a small unread body is swallowed and the connection lives on
  ASSERT_TRUE(sendRaw(fd, rawRequest("POST", "/a", std::string(1000, 'b')) + rawRequest("GET", "/b")));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "ok");
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "ok");
  closeConnection(fd);
  // a large one is not: the answer says so and the connection ends
  fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.head("Connection"), "close");
  EXPECT_TRUE(closedByPeer(fd));
  closeConnection(fd);
}

TEST(http, responseFraming) {
  std::string big = bigText(200000);
  std::string huge = bigText(16 << 20);
  testServer srv([&](request& r, response& w) {
    if (r.path == "/small") {
      writeBody(w, "ok");
    } else if (r.path == "/big") {
      writeBody(w, big.substr(0, 100000));
      writeBody(w, big.substr(100000));
    } else if (r.path == "/declared") {
      setHeader(w, "Content-Length", std::to_string(big.size()));
      setHeader(w, "Content-Type", "application/octet-stream");
      writeBody(w, big);
    } else if (r.path == "/whole") {
      // more than a socket takes at once, so the rest goes out after the first part
      writeWhole(w, huge);
    } else if (r.path == "/whole-empty") {
      w.status = 204;
      writeWhole(w, big);
    } else if (r.path == "/empty") {
      w.status = 204;
      writeBody(w, "ignored");
    } else if (r.path == "/html") {
      writeBody(w, "<!DOCTYPE html><p>x</p>");
    } else if (r.path == "/binary") {
      writeBody(w, std::string("\x00\x01\x02", 3));
    }
  });
  reply r = call(srv.port, "GET", "/small");
  EXPECT_EQ(r.head("Content-Length"), "2");
  EXPECT_EQ(r.head("Content-Type"), "text/plain; charset=utf-8");
  auto date = parseHTTPDate(r.head("Date"));
  ASSERT_TRUE(date) << r.head("Date");
  EXPECT_NEAR(static_cast<double>(*date), static_cast<double>(time(nullptr)), 5);

  r = call(srv.port, "GET", "/big");
  EXPECT_EQ(r.head("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r.body == big);

  r = call(srv.port, "GET", "/declared");
  EXPECT_EQ(r.head("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  EXPECT_TRUE(r.body == big);

  {
    // two on one connection: the first must leave nothing behind for the second
    int fd = connectTo(srv.port);
    ASSERT_TRUE(sendRaw(fd, "GET /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(readReply(fd, r));
      EXPECT_EQ(r.head("Content-Length"), std::to_string(huge.size()));
      EXPECT_FALSE(r.has("Transfer-Encoding"));
      EXPECT_TRUE(r.body == huge);
    }
    close(fd);
  }
  r = call(srv.port, "HEAD", "/whole");
  EXPECT_EQ(r.head("Content-Length"), std::to_string(huge.size()));
  EXPECT_EQ(r.body, "");
  r = call(srv.port, "GET", "/whole-empty");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.has("Content-Length"));
  EXPECT_EQ(r.body, "");

  r = call(srv.port, "HEAD", "/small");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.head("Content-Length"), "2");
  EXPECT_EQ(r.body, "");

  r = call(srv.port, "GET", "/empty");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.has("Content-Length"));

  EXPECT_EQ(call(srv.port, "GET", "/html").head("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call(srv.port, "GET", "/binary").head("Content-Type"), "application/octet-stream");

  // HTTP/1.0 gets an unframed body ended by the close
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "GET /big HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  EXPECT_TRUE(r.body == big);
  closeConnection(fd);
}

TEST(http, sendFileRangesAndProgress) {
  std::string path = makeTempDir();
  std::string file = path + "/f.bin";
  std::string data = bigText(1 << 20);
  spit(file, data);
  std::atomic<int64_t> counted{0};
  testServer srv([&](request& r, response& w) {
    osFile f = openForReading(file, nullptr);
    int64_t off = std::stoll(query(r, "off")), len = std::stoll(query(r, "len"));
    setHeader(w, "Content-Length", std::to_string(len));
    sendFile(w, f, off, len, [&](int64_t n) {
      counted += n;
      return true;
    });
    closeFile(f);
  });
  reply r = call(srv.port, "GET", "/f?off=1000&len=500000");
  EXPECT_TRUE(r.body == data.substr(1000, 500000));
  // the last piece is counted right after it left, which may be after the client has it
  waitUntil(std::chrono::seconds(2), [&] { return counted.load() >= 500000; });
  EXPECT_EQ(counted.load(), 500000);
  r = call(srv.port, "HEAD", "/f?off=0&len=10");
  EXPECT_EQ(r.head("Content-Length"), "10");
  EXPECT_EQ(r.body, "");
  removeTree(path);
}

TEST(http, queryHeadersAndCookies) {
  request seen;
  testServer srv([&](request& r, response& w) {
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    seen.params = r.params;
    seen.headers = r.headers;
    writeBody(w, "ok");
  });
  call(srv.port, "GET", "/a%20b/c%2Fd?x=1&x=2&s=a+b&e=&pct=%3D%26",
       {}, {{"Cookie", "a=1; kivo=\"abc\"; kivo=second"}, {"Cookie", "bad=x\\y"}});
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(query(seen, "x"), "1");
  EXPECT_EQ(query(seen, "s"), "a b");
  EXPECT_EQ(query(seen, "pct"), "=&");
  EXPECT_EQ(query(seen, "missing"), "");
  EXPECT_TRUE(hasQuery(seen, "e"));
  EXPECT_FALSE(hasQuery(seen, "missing"));
  EXPECT_EQ(cookie(seen, "kivo"), "abc");
  EXPECT_EQ(cookie(seen, "a"), "1");
  EXPECT_EQ(cookie(seen, "bad"), "");
  EXPECT_EQ(cookie(seen, "none"), "");
}

TEST(http, badInputGetsAClearAnswerAndNeverTheHandler) {
  std::atomic<int> handled{0};
  testServer srv([&](request&, response& w) {
    ++handled;
    writeBody(w, "ok");
  });
  struct {
    const char* wire;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /x?k=%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a?k=%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET http://host/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET /x HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", 417},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBad Header: y\r\n\r\n", 400},
  };
  for (auto& c : cases) {
    int fd = connectTo(srv.port);
    sendRaw(fd, c.wire);
    reply r;
    ASSERT_TRUE(readReply(fd, r)) << c.wire;
    EXPECT_EQ(r.status, c.status) << c.wire;
    EXPECT_TRUE(closedByPeer(fd)) << c.wire;
    closeConnection(fd);
  }
  EXPECT_EQ(handled.load(), 0);

  // oversized header
  int fd = connectTo(srv.port);
  sendRaw(fd, "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.status, 431);
  closeConnection(fd);

  // bytes that are not UTF-8 reach the handler as bytes
  r = call(srv.port, "GET", "/%ff%fe?q=%c3%28");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(handled.load(), 1);
}

TEST(http, aHandlerThatThrowsCostsOnlyItsConnection) {
  testServer srv([](request& r, response& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    writeBody(w, "fine");
  });
  int fd = connectTo(srv.port);
  sendRaw(fd, rawRequest("GET", "/throw"));
  EXPECT_TRUE(closedByPeer(fd));
  closeConnection(fd);
  EXPECT_EQ(call(srv.port, "GET", "/ok").body, "fine");
}

TEST(http, peerAddressIsTheConnections) {
  std::string peer;
  testServer srv([&](request& r, response& w) {
    peer = r.remoteAddr;
    writeBody(w, "ok");
  });
  call(srv.port, "GET", "/", "", {{"X-Forwarded-For", "10.0.0.1"}});
  EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
}

// ---- hostile and heavy connection load ----

namespace {

serverLimits shortStall(std::chrono::milliseconds stall) {
  serverLimits l;
  l.stall = stall;
  return l;
}

// Reads the body as an upload handler does; says in X-Failed whether it was cut.
void readAll(request& r, response& w) {
  char buf[4096];
  int64_t n, total = 0;
  while ((n = readBody(r, buf, sizeof buf)) > 0) total += n;
  setHeader(w, "X-Failed", n < 0 ? "1" : "0");
  writeBody(w, std::to_string(total));
}

}  // namespace

// A body that stops coming is cut after the stall limit, whoever reads it; a refused request
// never waits for its body at all; a body that keeps moving, however slowly, is never cut.
TEST(http, bodiesAreCutWhenTheyStopMovingNotWhenTheyAreSlow) {
  constexpr auto kStall = 400ms;
  std::atomic<int> cutSeen{0};
  testServer srv(
      [&](request& r, response& w) {
        if (r.path == "/refuse") return httpError(w, 403, "Forbidden");
        readAll(r, w);
        if (w.headers["X-Failed"] == "1") ++cutSeen;
      },
      shortStall(kStall));
  struct {
    const char* name;
    std::string head;
    std::vector<std::string> pieces;  // sent one every half stall limit after the head
    bool answered;                    // a full answer comes before the close
    std::string body;                 // what it says
  } cases[] = {
      {"refused, body never sent", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", {}, true,
       "Forbidden\n"},
      {"refused with 100-continue", "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
       {}, true, "Forbidden\n"},
      {"upload chunk stalls after a few bytes", "PUT /chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       {"0123456789"}, false, ""},
      {"chunked body stalls inside a chunk", "PUT /chunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"64\r\nabc"}, false, ""},
      {"trickle, one byte every half limit", "PUT /chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n",
       {"a", "b", "c", "d", "e", "f"}, true, "6"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = cutSeen;
    int fd = connectTo(srv.port);
    ASSERT_TRUE(sendRaw(fd, c.head));
    for (auto& p : c.pieces) {
      std::this_thread::sleep_for(kStall / 2);
      ASSERT_TRUE(sendRaw(fd, p));
    }
    auto t0 = std::chrono::steady_clock::now();
    reply r;
    if (c.answered) {
      ASSERT_TRUE(readReply(fd, r, false, 3000));
      EXPECT_EQ(r.body, c.body);
      if (c.pieces.empty()) {
        // refused: answered at once, and the connection is not kept waiting for the body
        EXPECT_EQ(r.head("Connection"), "close");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kStall);
        EXPECT_TRUE(closedByPeer(fd, 4000));
      } else {
        EXPECT_EQ(r.head("X-Failed"), "0");
      }
    } else {
      // cut: the connection ends without waiting further for the client
      EXPECT_TRUE(closedByPeer(fd, 4000));
      EXPECT_GE(std::chrono::steady_clock::now() - t0, kStall - 50ms);
      EXPECT_TRUE(waitUntil(2s, [&] { return cutSeen > before; })) << "the handler saw no failure";
    }
    closeConnection(fd);
  }
}

// An answer the client never reads is cut too, and frees its thread.
TEST(http, anAnswerThatStopsMovingIsCut) {
  std::atomic<int> outcome{-1};
  testServer srv(
      [&](request&, response& w) {
        std::string block(1 << 20, 'z');
        bool ok = true;
        for (int i = 0; i < 256 && ok; ++i) ok = writeBody(w, block);
        outcome = ok ? 1 : 0;
      },
      shortStall(300ms));
  int fd = connectTo(srv.port);
  setReceiveBuffer(fd, 4096);
  ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/huge")));
  EXPECT_TRUE(waitUntil(5s, [&] { return outcome >= 0; }));
  EXPECT_EQ(outcome.load(), 0);
  closeConnection(fd);
}

// Over the total cap with nothing idle to close, or over the per-address cap from a phone address,
// a new connection gets 503 with Retry-After at once; the laptop's own loopback connections pass
// the per-address cap, and a connection that ends gives its place back.
TEST(http, connectionCapsAnswer503AndSpareLoopback) {
  SKIP_WITHOUT_PHONE_ADDR();
  struct {
    const char* name;
    size_t total, perAddress;
    std::vector<bool> held;  // connections opened and kept first: from the phone address or not
    bool fromPhone;          // the connection that is then checked
    int status;
  } cases[] = {
      {"per-address cap reached from a phone", 100, 2, {true, true}, true, 503},
      {"another address is not counted against the phone", 100, 2, {true, true}, false, 200},
      {"loopback is exempt from the per-address cap", 100, 2, {false, false, false, false}, false, 200},
      {"total cap reached by the laptop alone", 3, 100, {false, false, false}, false, 503},
      {"at the total cap a phone's idle connection makes room", 3, 100, {true, false, true}, true, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverLimits l;
    l.maxConnections = c.total;
    l.maxPerAddress = c.perAddress;
    testServer srv([](request&, response& w) { writeBody(w, "ok"); }, l);
    std::vector<int> held;
    for (bool phone : c.held) {
      int fd = connectTo(srv.port, phone);
      ASSERT_GE(fd, 0);
      // each answered once and kept alive: counted for sure before the next one comes
      ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/")));
      reply r;
      ASSERT_TRUE(readReply(fd, r));
      ASSERT_EQ(r.status, 200);
      held.push_back(fd);
    }
    int fd = connectTo(srv.port, c.fromPhone);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/")));
    reply r;
    ASSERT_TRUE(readReply(fd, r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 503) {
      EXPECT_FALSE(r.head("Retry-After").empty());
      EXPECT_TRUE(closedByPeer(fd));
      // a held connection ends: its place is free again
      closeConnection(held.back());
      held.pop_back();
      EXPECT_TRUE(waitUntil(3s, [&] { return call(srv.port, "GET", "/", "", {}, c.fromPhone).status == 200; }));
    }
    closeConnection(fd);
    for (int h : held) closeConnection(h);
  }
}

// Connections move between the idle set and a thread between requests and in the middle of a
// header: pipelined, kept-alive and split requests still get the right answers in order, and
// waiting connections hold no thread.
TEST(http, requestsSurviveMovesBetweenIdleSetAndThreads) {
  testServer srv(echo);
  constexpr int kConns = 200;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = connectTo(srv.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kConns; ++i) {
      std::string q = std::to_string(round * 1000 + i);
      std::string wire = rawRequest("GET", "/r?q=" + q) + rawRequest("POST", "/p?q=" + q, "body" + q);
      // some connections send the pair whole, some split inside the first header, some
      // inside the second request's body
      size_t cut = i % 3 == 0 ? wire.size() : i % 3 == 1 ? 10 : wire.size() - 2;
      ASSERT_TRUE(sendRaw(fds[i], wire.substr(0, cut)));
      if (cut < wire.size()) {
        std::this_thread::sleep_for(kSplitPause);
        ASSERT_TRUE(sendRaw(fds[i], wire.substr(cut)));
      }
    }
    for (int i = 0; i < kConns; ++i) {
      std::string q = std::to_string(round * 1000 + i);
      reply a, b;
      ASSERT_TRUE(readReply(fds[i], a)) << i;
      ASSERT_TRUE(readReply(fds[i], b)) << i;
      EXPECT_EQ(a.head("X-Path"), "/r");
      EXPECT_EQ(a.head("X-Q"), q);
      EXPECT_EQ(b.head("X-Path"), "/p");
      EXPECT_EQ(b.body, "body" + q);
    }
  }
  // every connection now waits for its next request: none of them holds a thread
  int threads = threadsInProcess();
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 50);
  for (int fd : fds) closeConnection(fd);
}

// A thread serves the ready connections of its readiness set one after another: a handler that
// blocks, on its body or on something else entirely, must not hold up the others. More requests
// are held than there are sets, so some set has several blocked at once.
TEST(http, blockedHandlersDoNotHoldUpOtherConnections) {
  struct holdCase {
    const char* name;
    bool onBody;  // waits for a body the client sends late; otherwise for a latch
  };
  const holdCase cases[] = {{"latch", false}, {"body", true}};
  for (auto const& hc : cases) {
    SCOPED_TRACE(hc.name);
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> holding{0};
    testServer srv([&](request& r, response& w) {
      if (r.path != "/hold") return echo(r, w);
      ++holding;
      if (!hc.onBody) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return released; });
      }
      echo(r, w);
    });
    constexpr int kHeld = 12;
    constexpr int kOthers = 48;
    std::vector<int> held, others;
    for (int i = 0; i < kHeld + kOthers; ++i) {
      int fd = connectTo(srv.port);
      ASSERT_GE(fd, 0);
      (i < kHeld ? held : others).push_back(fd);
    }
    // a body announced and not sent: the handler waits in its first read
    for (int fd : held)
      ASSERT_TRUE(sendRaw(fd, "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(waitUntil(5s, [&] { return holding == kHeld; }));
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < others.size(); ++i)
        ASSERT_TRUE(sendRaw(others[i], rawRequest("GET", "/r?q=" + std::to_string(i))));
      for (size_t i = 0; i < others.size(); ++i) {
        reply a;
        ASSERT_TRUE(readReply(others[i], a)) << "connection " << i << " was held up";
        EXPECT_EQ(a.head("X-Q"), std::to_string(i));
      }
    }
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    for (int fd : held) {
      ASSERT_TRUE(sendRaw(fd, "body"));
      reply a;
      ASSERT_TRUE(readReply(fd, a));
      EXPECT_EQ(a.body, "body");
      EXPECT_EQ(a.head("X-Failed"), "0");
    }
    for (int fd : held) closeConnection(fd);
    for (int fd : others) closeConnection(fd);
  }
}

// ---- fair shares: what the laptop and an ordinary phone keep under load ----

namespace {

// In these cases 127.0.0.1 alone is the laptop, so that other loopback addresses can stand for
// phones.
bool onlyFirstLoopback(std::string_view host) { return host == "127.0.0.1"; }

std::string floodAddress(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// One request from the address from on a fresh connection; status 0 when no answer came in time.
reply callFrom(int port, const std::string& from, const std::string& target, int timeoutMs = 20000) {
  reply r;
  int fd = connectFrom(port, from);
  if (fd < 0) return r;
  if (sendRaw(fd, rawRequest("GET", target))) readReply(fd, r, false, timeoutMs);
  closeConnection(fd);
  return r;
}

}  // namespace

// 200 addresses without the key fill the connection cap and keep it full: the laptop still has its
// reserved room, and a new phone takes the place of a connection that sits idle.
TEST(http, aConnectionFloodLeavesTheLaptopAndPhonesAnswered) {
  struct {
    const char* name;
    std::string sent;  // what each flood connection sends before it sits idle
    bool answered;     // and whether it reads its answer first
  } cases[] = {
      {"connections that never send a byte", "", false},
      {"connections stuck inside a header", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"connections kept alive after one refused request", rawRequest("GET", "/?k=wrong"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverLimits l;
    l.maxConnections = 60;
    l.laptopConnections = 8;
    l.maxPerAddress = 3;
    l.laptopPeer = onlyFirstLoopback;
    testServer srv(
        [](request& r, response& w) {
          if (query(r, "k") == "wrong") return httpError(w, 403, "no key");
          writeBody(w, "pong");
        },
        l);
    std::vector<int> flood;
    for (int a = 0; a < 200; ++a) {
      for (int j = 0; j < 3; ++j) {
        int fd = connectFrom(srv.port, floodAddress(a));
        if (fd < 0) continue;
        flood.push_back(fd);
        if (!c.sent.empty()) sendRaw(fd, c.sent);
        if (c.answered) {
          reply r;
          readReply(fd, r, false, 2000);
        }
      }
    }
    reply laptop = call(srv.port, "GET", "/ping", "", {}, false, 20000);
    EXPECT_EQ(laptop.status, 200);
    EXPECT_EQ(laptop.body, "pong");
    reply phone = callFrom(srv.port, "127.0.9.9", "/ping");
    EXPECT_EQ(phone.status, 200);
    EXPECT_EQ(phone.body, "pong");
    for (int fd : flood) closeConnection(fd);
  }
}

// Slow readers of a big download, several per address from many addresses, would hold every thread:
// each address is served a few at a time, and a reader too slow for the minimum rate is cut while
// others wait, so the laptop and another phone (a ping, a 1 MiB download) are answered.
TEST(http, slowReadersOfABigDownloadLeaveTheOthersAnswered) {
  std::string dir = makeTempDir();
  std::string path = dir + "/big";
  constexpr int64_t kBig = 48 << 20, kMiB = 1 << 20;
  spit(path, std::string(static_cast<size_t>(kBig), 'b'));
  serverLimits l;
  l.maxWorkers = 16;
  l.laptopWorkers = 8;
  l.servingPerAddress = 2;
  l.minRate = 2 << 20;
  l.rateWindow = 400ms;
  l.stall = 60s;  // far beyond the test's patience: only the pace can free the threads
  l.laptopPeer = onlyFirstLoopback;
  testServer srv(
      [&](request& r, response& w) {
        if (r.path == "/ping") {
          writeBody(w, "pong");
          return;
        }
        osFile f = openForReading(path, nullptr);
        if (f == kNoFile) return httpError(w, 500, "no file");
        int64_t n = r.path == "/mib" ? kMiB : kBig;
        setHeader(w, "Content-Length", std::to_string(n));
        sendFile(w, f, 0, n);
        closeFile(f);
      },
      l);
  std::vector<int> slow;
  for (int a = 0; a < 8; ++a) {
    for (int j = 0; j < 3; ++j) {
      int fd = connectFrom(srv.port, floodAddress(a));
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/big")));
      slow.push_back(fd);
    }
  }
  // the readers take a little now and then (1.25 MiB/s at most): slow, but never stalled
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::vector<char> buf(64 << 10);
    while (!stop) {
      for (int fd : slow) receiveWithin(fd, buf.data(), buf.size(), 0);
      std::this_thread::sleep_for(50ms);
    }
  });
  reply laptop = call(srv.port, "GET", "/ping", "", {}, false, 20000);
  EXPECT_EQ(laptop.status, 200);
  reply ping = callFrom(srv.port, "127.0.9.9", "/ping");
  EXPECT_EQ(ping.status, 200);
  reply mib = callFrom(srv.port, "127.0.9.10", "/mib");
  EXPECT_EQ(mib.status, 200);
  EXPECT_EQ(mib.body.size(), static_cast<size_t>(kMiB));
  stop = true;
  trickle.join();
  for (int fd : slow) closeConnection(fd);
  removeTree(dir);
}
