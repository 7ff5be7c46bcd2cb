// The range and conditional-request server over one fixture file, through the real server layer,
// and the HTTP dates it reads and writes.
#include "servedfile.h"
#include "testutil.h"

#include "platform/files.h"
#include "http/ranges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace kivo;

namespace {

using sysClock = std::chrono::system_clock;

constexpr int64_t kModSec = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The mtime is kModSec plus 0.7 s, yet Last-Modified must print as this whole second, so the
// served date drops the fraction.
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second either side of the file's date; with the true mtime 0.7 s past kLastModified, only a
// whole-second comparison makes kLastModified itself count as not modified.
const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kLater = "Tue, 14 Nov 2023 22:13:21 GMT";

// 100 bytes cycling a to z, so byte i is 'a' + i % 26 and every range has a known,
// position-dependent content: byte 27 is 'b'.
std::string fixtureBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// The fixture file, its modification time 0.7 s past a whole second.
class rangesTest : public servedFileTest {
 protected:
  void SetUp() override {
    // The handler reads mtime at each request, so this value and any later change in a test both
    // take effect.
    mtime = sysClock::time_point(std::chrono::seconds(kModSec) + std::chrono::milliseconds(700));
    servedFileTest::SetUp();
    // The .txt name makes every answer's type text/plain with charset, which the tables below rely
    // on.
    setServed(fixtureBytes(), "fixture.txt");
  }
};

// One part of a multipart answer: its Content-Range value, its Content-Type value and its data.
struct part {
  std::string range, type, data;
};

// Splits a multipart/byteranges body strictly: any stray byte fails the parse.
bool parseMultipart(const reply& r, std::vector<part>* out) {
  std::string ct = r.head("Content-Type");
  const std::string pre = "multipart/byteranges; boundary=";
  // rfind at position 0 matches only a prefix, so any type other than multipart/byteranges fails
  // the parse.
  if (ct.rfind(pre, 0) != 0) return false;
  std::string b = ct.substr(pre.size());
  std::string_view body = r.body;
  bool first = true;
  for (;;) {
    // The first delimiter opens the body; each later one follows a part's data after a CRLF, which
    // is why the data search below looks for CRLF plus dashes.
    std::string delim = (first ? "" : "\r\n") + std::string("--") + b;
    if (body.substr(0, delim.size()) != delim) return false;
    body.remove_prefix(delim.size());
    // The closing delimiter must be followed by exactly two dashes and CRLF, with no byte after
    // them.
    if (body == "--\r\n") return true;
    if (body.substr(0, 2) != "\r\n") return false;
    body.remove_prefix(2);
    size_t end = body.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view heads = body.substr(0, end);
    body.remove_prefix(end + 4);
    part p;
    size_t a = heads.find("Content-Range: "), c = heads.find("\r\nContent-Type: ");
    // Content-Range must be the first header and Content-Type must follow it; any other header
    // would end up inside the range or type text and fail the test's comparisons.
    if (a != 0 || c == std::string_view::npos) return false;
    // 15 is the length of "Content-Range: " and 16 that of CRLF plus "Content-Type: ".
    p.range = std::string(heads.substr(15, c - 15));
    p.type = std::string(heads.substr(c + 16));
    // The fixture holds only letters, so the first CRLF-dash-boundary after the headers is the
    // real delimiter.
    size_t next = body.find("\r\n--" + b);
    if (next == std::string_view::npos) return false;
    p.data = std::string(body.substr(0, next));
    // The CRLF stays in the body because the next delimiter check expects it.
    body.remove_prefix(next);
    out->push_back(p);
    first = false;
  }
}

}  // namespace

// Each row sends one request to the fixture and checks status, Content-Range, and per status the
// body, headers and counted bytes; a POST is expected to honour a range and to ignore If-Range's
// entity tag there.
TEST_F(rangesTest, rangeAndConditionalTable) {
  const std::string all = fixtureBytes();
  auto sub = [&](size_t from, size_t n) { return all.substr(from, n); };
  struct {
    const char* what;
    std::string method;
    headerList headers;
    int status;
    // Set only where the range is well formed but matches nothing, as in bytes=100-; a malformed
    // header such as bytes=5-3 also gives 416 but without Content-Range.
    std::string contentRange;  // "" = absent
    // bytes=0-59,40-99 asks for 120 bytes of a 100-byte file, so the expected answer is the whole
    // file with 200.
    std::string body;          // for 200 and single-range 206
  } cases[] = {
      {"no range", "GET", {}, 200, "", all},
      {"first ten", "GET", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", sub(0, 10)},
      {"open end", "GET", {{"Range", "bytes=90-"}}, 206, "bytes 90-99/100", sub(90, 10)},
      {"suffix", "GET", {{"Range", "bytes=-5"}}, 206, "bytes 95-99/100", sub(95, 5)},
      {"end past the size", "GET", {{"Range", "bytes=95-200"}}, 206, "bytes 95-99/100", sub(95, 5)},
      {"suffix longer than file", "GET", {{"Range", "bytes=-500"}}, 206, "bytes 0-99/100", all},
      {"whole file as a range", "GET", {{"Range", "bytes=0-"}}, 206, "bytes 0-99/100", all},
      {"blanks around", "GET", {{"Range", "bytes= 10 - 19 ,"}}, 206, "bytes 10-19/100", sub(10, 10)},
      {"unsatisfiable part dropped", "GET", {{"Range", "bytes=0-9,200-300"}}, 206, "bytes 0-9/100", sub(0, 10)},
      {"ranges adding up past the size", "GET", {{"Range", "bytes=0-59,40-99"}}, 200, "", all},
      {"start past the end", "GET", {{"Range", "bytes=100-"}}, 416, "bytes */100", ""},
      {"start past the end, end before it", "GET", {{"Range", "bytes=150-120"}}, 416, "bytes */100", ""},
      {"zero suffix", "GET", {{"Range", "bytes=-0"}}, 416, "bytes */100", ""},
      {"end before start", "GET", {{"Range", "bytes=5-3"}}, 416, "", ""},
      {"other unit", "GET", {{"Range", "items=0-5"}}, 416, "", ""},
      {"no dash", "GET", {{"Range", "bytes=5"}}, 416, "", ""},
      {"signed number", "GET", {{"Range", "bytes=+1-5"}}, 416, "", ""},
      {"overflowing number", "GET", {{"Range", "bytes=0-99999999999999999999"}}, 416, "", ""},
      {"If-Range equal date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206, "bytes 0-9/100",
       sub(0, 10)},
      {"If-Range older date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kEarlier}}, 200, "", all},
      {"If-Range newer date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kLater}}, 200, "", all},
      {"If-Range entity tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200, "", all},
      {"If-Range garbage", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "yesterday"}}, 200, "", all},
      {"If-Modified-Since equal (whole seconds)", "GET", {{"If-Modified-Since", kLastModified}}, 304, "", ""},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", kLater}}, 304, "", ""},
      {"If-Modified-Since older", "GET", {{"If-Modified-Since", kEarlier}}, 200, "", all},
      {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "soon"}}, 200, "", all},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", kLastModified}}, 200, "", all},
      {"If-None-Match tag beats If-Modified-Since", "GET",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kLastModified}}, 200, "", all},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match star after a tag", "HEAD", {{"If-None-Match", "\"a\", *"}}, 304, "", ""},
      {"If-None-Match star on POST", "POST", {{"If-None-Match", "*"}}, 412, "", ""},
      {"If-Match tag", "GET", {{"If-Match", "\"v1\""}}, 412, "", ""},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200, "", all},
      {"If-Match star hides If-Unmodified-Since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
       200, "", all},
      {"If-Unmodified-Since older", "GET", {{"If-Unmodified-Since", kEarlier}}, 412, "", ""},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", kLastModified}}, 200, "", all},
      {"If-Unmodified-Since wins over a range", "GET", {{"Range", "bytes=0-9"}, {"If-Unmodified-Since", kEarlier}},
       412, "", ""},
      {"HEAD of a range", "HEAD", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", ""},
      {"range on POST", "POST", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 206, "bytes 0-9/100", sub(0, 10)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    reply r = ask(c.method, c.headers);
    // ASSERT ends the whole test at the first wrong status, so later rows are not run.
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.head("Content-Range"), c.contentRange);
    // Comparing values alone cannot tell an absent header from an empty one, hence the separate
    // presence check.
    EXPECT_EQ(r.has("Content-Range"), !c.contentRange.empty());
    switch (c.status) {
      // Full and partial answers alike keep Accept-Ranges, the whole-second Last-Modified and the
      // type taken from the .txt name.
      case 200:
      case 206:
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.head("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.head("Last-Modified"), kLastModified);
        EXPECT_EQ(r.head("Content-Type"), "text/plain; charset=utf-8");
        if (c.method == "HEAD") {
          // The only HEAD row reaching here asks for bytes 0-9, so ten bytes are advertised while
          // nothing is sent and counted stays 0.
          EXPECT_EQ(r.head("Content-Length"), "10");
          EXPECT_EQ(counted, 0);
        } else {
          EXPECT_EQ(r.head("Content-Length"), std::to_string(c.body.size()));
          EXPECT_EQ(counted, static_cast<int64_t>(c.body.size()));
        }
        break;
      case 304:
        // A 304 keeps Last-Modified but carries neither type nor length and sends no body bytes.
        EXPECT_FALSE(r.has("Content-Type"));
        EXPECT_FALSE(r.has("Content-Length"));
        EXPECT_EQ(r.head("Last-Modified"), kLastModified);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(counted, 0);
        break;
      case 412:
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(counted, 0);
        break;
      case 416:
        // A 416 carries a plain-text error message instead of file content, so no Last-Modified
        // appears.
        EXPECT_FALSE(r.has("Last-Modified"));
        EXPECT_EQ(r.head("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body.rfind("invalid range", 0), 0u) << r.body;
        EXPECT_EQ(counted, 0);
        break;
    }
  }
}

// A multipart answer has no top-level Content-Range, its length covers the whole multipart body,
// and parts keep the order asked: bytes=90-,0-0,-3 gives 90-99, 0-0, then the suffix as 97-99.
TEST_F(rangesTest, severalRangesComeAsMultipartInTheOrderAsked) {
  const std::string all = fixtureBytes();
  struct {
    std::string range;
    std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, data
  } cases[] = {
      {"bytes=0-9,20-29", {{"bytes 0-9/100", all.substr(0, 10)}, {"bytes 20-29/100", all.substr(20, 10)}}},
      {"bytes=90-,0-0,-3",
       {{"bytes 90-99/100", all.substr(90)}, {"bytes 0-0/100", "a"}, {"bytes 97-99/100", all.substr(97)}}},
      // overlapping ranges within the size are neither merged nor sorted
      {"bytes=10-19,5-14", {{"bytes 10-19/100", all.substr(10, 10)}, {"bytes 5-14/100", all.substr(5, 10)}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.range);
    reply r = ask("GET", {{"Range", c.range}});
    ASSERT_EQ(r.status, 206);
    EXPECT_FALSE(r.has("Content-Range"));
    EXPECT_EQ(r.head("Content-Length"), std::to_string(r.body.size()));
    std::vector<part> parts;
    ASSERT_TRUE(parseMultipart(r, &parts)) << r.body;
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].range, c.parts[i].first);
      EXPECT_EQ(parts[i].type, "text/plain; charset=utf-8");
      EXPECT_EQ(parts[i].data, c.parts[i].second);
    }
    // the boundaries are body bytes too
    EXPECT_EQ(counted, static_cast<int64_t>(r.body.size()));
  }
  // HEAD must advertise the same multipart length a GET sends, so that length is worked out
  // without sending the body.
  reply head = ask("HEAD", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.head("Content-Length"), ask("GET", {{"Range", "bytes=0-9,20-29"}}).head("Content-Length"));
}

TEST_F(rangesTest, emptyFileIgnoresRanges) {
  setServed("", "empty.bin");
  // A zero-byte file has no byte any range could name, so even bytes=0- is expected to give a
  // plain 200 of length 0.
  for (const char* range : {"bytes=0-", "bytes=5-10", "bytes=-3"}) {
    SCOPED_TRACE(range);
    reply r = ask("GET", {{"Range", range}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.head("Content-Length"), "0");
    EXPECT_FALSE(r.has("Content-Range"));
  }
  // A malformed header is still rejected on an empty file, so the syntax check comes before the
  // size check.
  EXPECT_EQ(ask("GET", {{"Range", "bytes=x"}}).status, 416);
}

TEST_F(rangesTest, zeroModificationTimeSkipsDateChecks) {
  // A default time_point, the epoch, counts as no known time: the headers that would otherwise
  // give 304 and 412 are both ignored and Last-Modified is left out.
  mtime = sysClock::time_point{};
  reply r = ask("GET", {{"If-Modified-Since", kLastModified}, {"If-Unmodified-Since", kEarlier}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("Last-Modified"));
}

// The head of a file's answer leaves with the file's first bytes: a small answer is one segment.
// A head sent alone put the body at a page boundary of the client's stream, where curl's copy of
// what it read ran several times slower on some CPUs.
TEST_F(rangesTest, theHeadLeavesWithTheFilesFirstBytes) {
  // An empty string sends no Range header; bytes=10- serves the 90 bytes from offset 10.
  for (const char* range : {"", "bytes=10-"}) {
    SCOPED_TRACE(range);
    int fd = connectTo(srv->port);
    ASSERT_GE(fd, 0);
    // A negative count means the system cannot report received segments, so the socket is closed
    // before skipping.
    if (dataSegmentsReceived(fd) < 0) {
      closeConnection(fd);
      GTEST_SKIP() << "the system does not count the segments it received";
    }
    ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/x", "", *range ? headerList{{"Range", range}} : headerList{})));
    reply r;
    ASSERT_TRUE(readReply(fd, r));
    EXPECT_EQ(r.body, fixtureBytes().substr(*range ? 10 : 0));
    // Head and a body of at most 100 bytes fit in one segment, so a count of 1 shows they were
    // written together.
    EXPECT_EQ(dataSegmentsReceived(fd), 1) << "the head came alone";
    closeConnection(fd);
  }
}
