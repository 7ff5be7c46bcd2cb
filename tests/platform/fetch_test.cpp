// The HTTP client seam: what the hand-off, the feed and the update's download rely on.
#include "testutil.h"

#include "platform/fetch.h"

#include <chrono>
#include <mutex>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

// The body is larger than the 65536 cap in the rows below, so cutting it short is visible.
const std::string kBody(100000, 'b');
// site runs on the server's thread while the test reads lastPost on its own, so both sides take
// this mutex.
std::mutex postMu;
std::string lastPost;  // guarded by postMu

// "/body" answers kBody; "/hop?n=N" redirects N times before answering "end"; "/tofile" redirects
// to a local file; "/post" notes the request's method, content type and body; "/gone" is a 404.
void site(request& r, response& w) {
  if (r.path == "/body") return void(writeBody(w, kBody));
  if (r.path == "/hop") {
    // "/hop?n=2" answers 302 to "/hop?n=1", then to "/hop?n=0", which answers "end", so n counts
    // the redirects.
    int n = std::stoi(query(r, "n"));
    if (n == 0) return void(writeBody(w, "end"));
    w.status = 302;
    setHeader(w, "Location", "/hop?n=" + std::to_string(n - 1));
    return void(writeBody(w, ""));
  }
  if (r.path == "/tofile") {
    w.status = 302;
    setHeader(w, "Location", "file:///etc/passwd");
    return void(writeBody(w, ""));
  }
  if (r.path == "/post") {
    std::string seen = r.method + " " + header(r, "Content-Type") + " " + readBodyUpTo(r, 1000);
    std::lock_guard lock(postMu);
    lastPost = seen;
    return void(writeBody(w, "ok"));
  }
  // Any other path, "/gone" among them, gets a 404 with a body.
  httpError(w, 404, "404 page not found");
}

class fetchTest : public ::testing::Test {
 protected:
  // Each test gets its own server, and base carries the port that server bound.
  void SetUp() override {
    srv = std::make_unique<testServer>(site);
    base = "http://127.0.0.1:" + std::to_string(srv->port);
  }
  std::unique_ptr<testServer> srv;
  std::string base;
};

TEST_F(fetchTest, getKeepsTheBodyUpToItsCap) {
  struct {
    size_t cap;
    size_t kept;
  } rows[] = {{1 << 20, kBody.size()}, {kBody.size(), kBody.size()}, {65536, 65536}, {0, 0}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.cap);
    fetchReply r = httpGet(base + "/body", 5000, row.cap);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, kBody.substr(0, row.kept));
  }
  fetchReply gone = httpGet(base + "/gone", 5000, 100);
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.complete);
}

TEST_F(fetchTest, redirectsAreFollowedFiveTimesAndNeverOutOfHttp) {
  fetchReply five = httpGet(base + "/hop?n=5", 5000, 100);
  EXPECT_EQ(five.status, 200);
  EXPECT_TRUE(five.complete);
  EXPECT_EQ(five.body, "end");

  // One hop more than the five allowed leaves the reply incomplete, and the final "end" is never
  // fetched.
  fetchReply six = httpGet(base + "/hop?n=6", 5000, 100);
  EXPECT_FALSE(six.complete);
  EXPECT_NE(six.body, "end");

  std::string seen;
  // A redirect into file: must neither be followed nor hand any local file content to the
  // callback.
  fetchReply file = httpDownload(base + "/tofile", 5000, [&](int, std::string_view piece) {
    seen += piece;
    return true;
  });
  EXPECT_FALSE(file.complete) << file.status;
  EXPECT_EQ(seen.find("root:"), std::string::npos) << seen;

  // Non-HTTP URLs given directly fail before any request: status 0 and an empty body.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1:1/x"}) {
    SCOPED_TRACE(url);
    fetchReply r = httpGet(url, 5000, 1000);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(fetchTest, downloadHandsOverEveryPieceWithItsStatusAndStopsWhenAsked) {
  std::string got;
  int statuses = 0;
  fetchReply r = httpDownload(base + "/body", 5000, [&](int status, std::string_view piece) {
    if (status != 200) ++statuses;
    got += piece;
    return true;
  });
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(statuses, 0);
  EXPECT_EQ(got, kBody);

  int pieces = 0;
  // The callback returns false after its first piece, so the download stops early. The reply is
  // then incomplete but keeps the 200 already seen.
  r = httpDownload(base + "/body", 5000, [&](int, std::string_view) { return ++pieces < 1; });
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(pieces, 1);

  int seenStatus = 0;
  // An error body still reaches the callback, along with its 404 status.
  r = httpDownload(base + "/gone", 5000, [&](int status, std::string_view) {
    seenStatus = status;
    return false;
  });
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(seenStatus, 404);
}

TEST_F(fetchTest, postSendsItsBodyFollowsNoRedirectAndGivesUpInTime) {
  fetchReply r = httpPost(base + "/post", "application/json", "[\"a\"]", 5000);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  {
    std::lock_guard lock(postMu);
    EXPECT_EQ(lastPost, "POST application/json [\"a\"]");
  }

  // httpPost does not follow a redirect: the 302 itself is the complete answer.
  r = httpPost(base + "/hop?n=1", "text/plain", "", 5000);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 302);

  // a listener that never answers
  int port = 0;
  int fd = silentListener(&port);
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  // With a 300 ms limit, the bounds below allow for timer slack but fail if the call waits for a
  // system-level timeout.
  r = httpPost("http://127.0.0.1:" + std::to_string(port) + "/api/show", "text/plain", "", 300);
  auto took = std::chrono::steady_clock::now() - t0;
  closeConnection(fd);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

}  // namespace

