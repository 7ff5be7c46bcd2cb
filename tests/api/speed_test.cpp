// The speed test: download sizes, the one random buffer, counted uploads.
#include "testutil.h"
#include "program/routes.h"

#include "base/globals.h"
#include "http/reply.h"
#include "api/speed.h"

using namespace kivo;


namespace {

// Every speed request carries this key as k.
const std::string kKey = "Ab3-_xYz9QwE";
// One mebibyte, the unit of the mb parameter and the size of the buffer slices compared below.
constexpr int64_t MiB = 1 << 20;

class speedTest : public routesServerTest {
 protected:
  speedTest() : routesServerTest(kKey) {}
  reply speed(const std::string& method, const std::string& query = "", const std::string& body = "",
              const headerList& h = {}) {
    // 100 MiB through a sanitizer build on a loaded machine can keep the answer away for a while:
    // the limit only tells "no answer" from "a late one".
    return call(srv->port, method, "/api/speed?k=" + kKey + query, body, h, false, 60000);
  }
};

}  // namespace

// speedMiB accepts only a plain decimal from 1 to 4096, with an optional leading '+'. Zero,
// negatives, spaces, fractions, hex, non-digits and numbers too large to hold all fall back to
// 256.
TEST(speed, sizeInMiB) {
  struct {
    const char* mb;
    int64_t want;
  } cases[] = {
      {"1", 1},     {"4096", 4096}, {"+7", 7},   {"4097", 256}, {"0", 256},   {"-5", 256},
      {"", 256},    {"abc", 256},   {"12x", 256}, {" 5", 256},  {"5 ", 256},  {"1.5", 256},
      {"99999999999999999999", 256}, {"0x10", 256},
  };
  for (auto& c : cases) EXPECT_EQ(speedMiB(c.mb), c.want) << '"' << c.mb << '"';
}

// Each download is the speed buffer repeated, so every 1 MiB slice of the body must equal it. A
// missing mb and any refused value both give 256 MiB.
TEST_F(speedTest, downloadSizes) {
  struct {
    std::string query;
    int64_t bytes;
  } cases[] = {{"", 256 * MiB}, {"&mb=1", MiB}, {"&mb=4097", 256 * MiB}, {"&mb=0", 256 * MiB}, {"&mb=3", 3 * MiB}};
  std::string_view buf = speedBuffer();
  for (auto& c : cases) {
    reply r = speed("GET", c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.head("Content-Length"), std::to_string(c.bytes)) << c.query;
    EXPECT_EQ(r.head("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.head("Cache-Control"), "no-store");
    ASSERT_EQ(static_cast<int64_t>(r.body.size()), c.bytes) << c.query;
    for (int64_t at = 0; at < c.bytes; at += MiB)
      ASSERT_EQ(std::string_view(r.body).substr(static_cast<size_t>(at), MiB), buf) << c.query << " at " << at;
  }
}

TEST_F(speedTest, everyDownloadIsTheSameRandomBuffer) {
  // Two separate requests must get identical bytes.
  reply a = speed("GET", "&mb=1"), b = speed("GET", "&mb=1");
  ASSERT_EQ(a.body.size(), static_cast<size_t>(MiB));
  EXPECT_TRUE(a.body == b.body);
  // random, so nothing on the way can shrink it: every byte value shows up
  bool seen[256] = {};
  for (unsigned char c : a.body) seen[c] = true;
  // All 256 byte values must appear within the 1 MiB.
  EXPECT_EQ(std::count(std::begin(seen), std::end(seen), true), 256);
}

// 4096 MiB is announced as 4294967296 bytes. The client reads only until the end of the headers
// and then closes the connection, after which the server must still answer a new request.
TEST_F(speedTest, largestDownloadAnnouncedAndAClientMayLeave) {
  int fd = connectTo(srv->port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/api/speed?k=" + kKey + "&mb=4096")));
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int64_t n = receiveWithin(fd, buf, sizeof buf, 5000);
    ASSERT_GT(n, 0);
    head.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(head.find("Content-Length: 4294967296\r\n"), std::string::npos) << head.substr(0, head.find("\r\n\r\n"));
  closeConnection(fd);  // gone after a few bytes of 4 GiB
  EXPECT_EQ(speed("GET", "&mb=1").body.size(), static_cast<size_t>(MiB)) << "the server serves on";
}

TEST_F(speedTest, uploadsAreCounted) {
  // A PUT answers the count of body bytes it received: 0 for an empty body, and 104857600 for 100
  // MiB.
  EXPECT_EQ(speed("PUT").body, "{\"bytes\":0}\n");
  reply big = speed("PUT", "", std::string(100 * MiB, 'x'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.head("Content-Type"), "application/json");
  EXPECT_EQ(big.body, "{\"bytes\":104857600}\n");

  std::string chunked = "4\r\nabcd\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  // With chunked encoding only the decoded payload counts, 4 + 16 = 20, not the framing around it.
  EXPECT_EQ(speed("PUT", "", chunked, {{"Transfer-Encoding", "chunked"}}).body, "{\"bytes\":20}\n");
}

TEST_F(speedTest, otherMethodsRefused) {
  // The method must match exactly, so a lowercase "get" is refused.
  for (const char* m : {"POST", "DELETE", "get", "OPTIONS"}) {
    reply r = speed(m);
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "GET or PUT\n") << m;
  }
  // HEAD is checked only by its status, since its reply carries no body.
  EXPECT_EQ(speed("HEAD").status, 405);
}
