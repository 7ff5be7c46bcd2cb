// JSON request bodies within bounds: the shapes a reader accepts, how deep and how long a body may
// be, and what a hostile one costs in memory.
#include "http/jsonbody.h"
#include "testutil.h"

#include <atomic>
#include <cstdlib>
#include <new>

using namespace kivo;

// Every allocation of this test program is counted, so a test can tell the most a piece of code
// held at once.
namespace {
std::atomic<size_t> gLive{0}, gPeak{0};
constexpr size_t kHead = alignof(std::max_align_t);

void* counted(size_t n) {
  void* p = std::malloc(n + kHead);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t live = gLive += n;
  for (size_t peak = gPeak; live > peak && !gPeak.compare_exchange_weak(peak, live);) {
  }
  return static_cast<char*>(p) + kHead;
}

void uncounted(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHead;
  gLive -= *reinterpret_cast<size_t*>(base);
  std::free(base);
}

// The most held at once, beyond what was held before, while f ran.
template <class F>
size_t peakDuring(F&& f) {
  size_t before = gLive;
  gPeak = before;
  f();
  return gPeak - before;
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

std::vector<std::string> texts(const textList& l) {
  std::vector<std::string> v;
  for (size_t i = 0; i < l.size(); ++i) v.emplace_back(l[i]);
  return v;
}

TEST(parseTextList, table) {
  using v = std::vector<std::string>;
  struct {
    std::string text;
    bool nullIsEmpty;
    bodyStatus want;
    v list;
  } cases[] = {
      {R"(["a","b c",""])", false, bodyStatus::ok, {"a", "b c", ""}},
      {" [ \"x\" ,\"x\" ]\n", false, bodyStatus::ok, {"x", "x"}},
      {"[]", false, bodyStatus::ok, {}},
      {R"(["\u00e9\ud83d\ude00","\"\\\/"])", false, bodyStatus::ok, {"\xC3\xA9\xF0\x9F\x98\x80", "\"\\/"}},
      {"\xEF\xBB\xBF[\"bom\"]", false, bodyStatus::ok, {"bom"}},
      {"null", true, bodyStatus::ok, {}},
      {"null", false, bodyStatus::bad, {}},
      {" null ", true, bodyStatus::ok, {}},
      {"[null]", true, bodyStatus::bad, {}},
      {"null null", true, bodyStatus::bad, {}},
      {"", true, bodyStatus::bad, {}},
      {"   ", true, bodyStatus::bad, {}},
      {"{}", true, bodyStatus::bad, {}},
      {R"("a")", true, bodyStatus::bad, {}},
      {"[1]", true, bodyStatus::bad, {}},
      {"[true]", true, bodyStatus::bad, {}},
      {R"(["a",1.5])", true, bodyStatus::bad, {}},
      {R"(["a"] x)", true, bodyStatus::bad, {}},
      {R"(["a"][])", true, bodyStatus::bad, {}},
      {R"(["a",])", true, bodyStatus::bad, {}},
      {R"(["a")", true, bodyStatus::bad, {}},
      {"[\"a\xFF\"]", true, bodyStatus::bad, {}},
      {R"(["\ud800"])", true, bodyStatus::bad, {}},
      {std::string("[\"a\0\"]", 6), true, bodyStatus::bad, {}},
      {R"([["a"]])", true, bodyStatus::tooDeep, {}},
      {R"(["a",{"b":"c"}])", true, bodyStatus::tooDeep, {}},
      {std::string(4 << 20, '['), true, bodyStatus::tooDeep, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    textList l;
    l.ends.push_back(7);  // untouched unless the whole text is accepted
    EXPECT_EQ(parseTextList(c.text, c.nullIsEmpty, &l), c.want);
    if (c.want == bodyStatus::ok) {
      EXPECT_EQ(texts(l), c.list);
    } else {
      EXPECT_EQ(l.ends, std::vector<uint32_t>{7});
    }
  }
}

TEST(parseBooleans, depthAndShape) {
  const std::vector<std::string_view> keys{"a", "b"};
  auto nest = [](int depth) {  // an object whose member "x" holds depth - 1 levels of arrays
    return "{\"a\":true,\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  using o = std::optional<bool>;
  struct {
    std::string text;
    bodyStatus want;
    o a, b;
  } cases[] = {
      {R"({"a":true,"b":false})", bodyStatus::ok, true, false},
      {R"({"a":true,"a":false})", bodyStatus::ok, false, {}},
      {R"({"a":true,"a":1})", bodyStatus::ok, {}, {}},
      {R"({"x":{"a":true},"b":[true]})", bodyStatus::ok, {}, {}},
      {R"({"a":{"b":true},"b":true})", bodyStatus::ok, {}, true},
      {R"([{"a":true}])", bodyStatus::ok, {}, {}},
      {"true", bodyStatus::ok, {}, {}},
      {nest(32), bodyStatus::ok, true, {}},
      {nest(33), bodyStatus::tooDeep, {}, {}},
      {std::string(65536, '['), bodyStatus::tooDeep, {}, {}},
      {R"({"a":true)", bodyStatus::bad, {}, {}},
      {R"({"a":true} x)", bodyStatus::bad, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::vector<std::optional<bool>> got{true, true};
    EXPECT_EQ(parseBooleans(c.text, keys, 32, &got), c.want);
    if (c.want == bodyStatus::ok) {
      EXPECT_EQ(got, (std::vector<o>{c.a, c.b}));
    } else {
      EXPECT_EQ(got, (std::vector<o>{true, true})) << "nothing is filled in";
    }
  }
}

// The worst a body can make the readers hold, against the body's own size.
TEST(jsonBody, memoryStaysWithinAFewTimesTheBody) {
  std::string brackets(4 << 20, '[');
  std::string shortNames;
  for (shortNames = "["; shortNames.size() < (4 << 20) - 8;) shortNames += "\"\",";
  shortNames += "\"\"]";
  std::string settings = "{\"a\":" + std::string(60000, '[');
  struct {
    const char* what;
    const std::string* body;
    std::function<void()> run;
  } cases[] = {
      {"brackets", &brackets, [&] { textList l; parseTextList(brackets, true, &l); }},
      {"a million empty names", &shortNames, [&] {
         textList l;
         ASSERT_EQ(parseTextList(shortNames, true, &l), bodyStatus::ok);
         EXPECT_GT(l.size(), 1000000u);
       }},
      {"nested settings", &settings, [&] {
         std::vector<std::optional<bool>> out;
         parseBooleans(settings, {"a"}, 32, &out);
       }},
  };
  for (auto& c : cases) {
    size_t peak = peakDuring(c.run);
    EXPECT_LT(peak, 3 * c.body->size()) << c.what;
  }
  // walked name by name, the same list holds nothing but the name at hand
  size_t names = 0;
  size_t peak = peakDuring([&] {
    EXPECT_EQ(forEachText(shortNames, true, [&](std::string_view) { ++names; }), bodyStatus::ok);
  });
  EXPECT_GT(names, 1000000u);
  EXPECT_LT(peak, shortNames.size() / 16) << "walking a list keeps none of it";
  EXPECT_EQ(forEachText("[\"a\",1]", true, [](std::string_view) {}), bodyStatus::bad);
  EXPECT_EQ(forEachText("[[\"a\"]]", true, [](std::string_view) {}), bodyStatus::tooDeep);
}

// A handler holding its body's lease until told to let go.
std::atomic<bool> gLetGo{false};
void leased(request& r, response& w) {
  std::string body;
  bodyLease lease;
  bodyStatus st = readBodyWithin(r, 48 << 20, &body, &lease);
  if (st == bodyStatus::busy) {
    writeBody(w, "busy");
    return;
  }
  waitUntil(std::chrono::seconds(60), [] { return gLetGo.load(); });
  writeBody(w, "ok " + std::to_string(body.size()));
}

// Large bodies held at once share one budget: a body that finds it full waits for its share and is
// busy when none comes; once the first lets go, the next one gets in.
TEST(readBodyWithin, largeBodiesShareOneBudget) {
  testServer srv(leased);
  setBodyWaitMs(300);
  gLetGo = false;
  const std::string big = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(40 << 20) + "\r\n\r\n";
  int first = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(first, big + "abc"));
  ASSERT_TRUE(waitUntil(std::chrono::seconds(10), [] { return bodyBytesHeld() == size_t{40} << 20; }));
  int second = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(second, big));
  reply r;
  ASSERT_TRUE(readReply(second, r));
  EXPECT_EQ(r.body, "busy");
  close(second);

  // the first lets go once its body ends: cut short here, so its handler never acts on it
  endSending(first);
  gLetGo = true;
  ASSERT_TRUE(readReply(first, r));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body.find("ok"), std::string::npos) << r.body;
  close(first);
  ASSERT_TRUE(waitUntil(std::chrono::seconds(10), [] { return bodyBytesHeld() == 0; }));
  EXPECT_EQ(call(srv.port, "POST", "/", "small").body, "ok 5");
  setBodyWaitMs(10000);
}

// A handler that reads its body within a limit of 100 bytes and answers what it found.
void within100(request& r, response& w) {
  std::string body;
  bodyStatus st = readBodyWithin(r, 100, &body);
  writeBody(w, st == bodyStatus::tooLarge ? "too large" : "ok " + std::to_string(body.size()));
}

std::string chunked(const std::string& body) {
  std::string wire;
  for (size_t at = 0; at < body.size(); at += 30) {
    std::string piece = body.substr(at, 30);
    char head[16];
    snprintf(head, sizeof head, "%zx\r\n", piece.size());
    wire += head + piece + "\r\n";
  }
  return wire + "0\r\n\r\n";
}

TEST(readBodyWithin, refusesWhatIsLongerThanTheLimit) {
  testServer srv(within100);
  const headerList te{{"Transfer-Encoding", "chunked"}};
  struct {
    std::string body;
    headerList headers;
    std::string want;
  } cases[] = {
      {"", {}, "ok 0"},
      {std::string(99, 'x'), {}, "ok 99"},
      {std::string(100, 'x'), {}, "ok 100"},
      {std::string(101, 'x'), {}, "too large"},
      {std::string(5000, 'x'), {}, "too large"},
      {chunked(std::string(100, 'x')), te, "ok 100"},
      {chunked(std::string(101, 'x')), te, "too large"},
      {chunked(std::string(5000, 'x')), te, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    reply r = call(srv.port, "POST", "/", c.body, c.headers);
    EXPECT_EQ(r.body, c.want);
  }
  // a body that ends before its stated length is never handed on, valid JSON or not
  for (const char* wire : {"Content-Length: 50\r\n\r\n[\"a\"]", "Transfer-Encoding: chunked\r\n\r\n5\r\n[\"a\"]\r\n"}) {
    int fd = connectTo(srv.port);
    ASSERT_TRUE(sendRaw(fd, std::string("POST / HTTP/1.1\r\nHost: x\r\n") + wire));
    endSending(fd);
    reply r;
    ASSERT_TRUE(readReply(fd, r)) << wire;
    EXPECT_EQ(r.status, 400) << wire;
    EXPECT_EQ(r.body.find("ok"), std::string::npos) << wire;
    close(fd);
  }
  // a stated length over the limit is refused before any of the body is read
  int fd = connectTo(srv.port);
  ASSERT_TRUE(sendRaw(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "too large");
  close(fd);
}

}  // namespace
