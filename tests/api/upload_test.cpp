// The upload protocol through the real server: init, chunk, done, abort, resume status.
#include "testutil.h"
#include "program/routes.h"
#include "base/clock.h"

#include "base/globals.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "stores/hidden.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/settings.h"
#include "stores/shared.h"
#include "stores/coverage.h"
#include "stores/uploads.h"
#include "stores/upjournal.h"
#include "stores/budget.h"
#include "base/log.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>

using namespace kivo;

namespace fs = std::filesystem;

namespace {

const std::string kKey = "uploadkey123";

class uploadTest : public routesServerTest {
 protected:
  uploadTest() : routesServerTest(kKey) {}
  void prepare() override { loadStats(); }
  std::string k() const { return "k=" + kKey; }
  // phone: as a phone when the test address exists, else from the laptop
  reply req(const std::string& method, const std::string& target, const std::string& body = "",
            const headerList& h = {}) {
    return call(srv->port, method, target, body, h, phone && phoneAddrAvailable());
  }
  std::string init(const std::string& params) {
    reply r = req("POST", "/api/init?" + k() + "&" + params);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("id", "");
  }
  reply chunk(const std::string& id, int64_t off, const std::string& data) {
    return req("PUT", "/api/chunk?" + k() + "&id=" + id + "&off=" + std::to_string(off), data);
  }
  reply done(const std::string& id) { return req("POST", "/api/done?" + k() + "&id=" + id); }
  std::set<int64_t> have(const std::string& id) {
    reply r = req("GET", "/api/upstatus?" + k() + "&id=" + id);
    std::set<int64_t> s;
    json j = json::parse(r.body);
    for (auto& v : j["have"]) s.insert(v.get<int64_t>());
    return s;
  }
  bool phone = true;
};

std::string sha256(const std::string& data) {
  sha256Hash h = sha256Begin();
  sha256Add(h, data);
  return sha256Hex(h);
}

std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() > 5 && n.front() == '.' && n.ends_with(".part")) out.push_back(n);
  }
  return out;
}

}  // namespace

// Size 0 without a name or a folder: an empty "file" in the data folder, done at once.
TEST_F(uploadTest, anEmptyUploadIsDoneAtOnce) {
  std::string id = init("size=0");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(have(id), std::set<int64_t>{});
  reply r = done(id);
  EXPECT_EQ(r.body, "{\"name\":\"file\"}\n");
  EXPECT_EQ(slurp(file("file")), "");
}

// A chunk sent twice counts once; done before the rest is there is 409 and the upload lives on,
// and once done it takes no more data and has no status.
TEST_F(uploadTest, aRepeatedChunkCountsOnceAndAnEarlyDoneKeepsTheUpload) {
  std::string id = init("name=a.txt&size=6");
  EXPECT_EQ(chunk(id, 0, "abc").body, "ok");
  EXPECT_EQ(chunk(id, 0, "abc").body, "ok");
  reply r = done(id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "missing data\n");
  EXPECT_EQ(chunk(id, 3, "def").body, "ok");
  EXPECT_EQ(have(id), (std::set<int64_t>{0, 3}));
  EXPECT_EQ(done(id).body, "{\"name\":\"a.txt\"}\n");
  EXPECT_EQ(slurp(file("a.txt")), "abcdef");
  EXPECT_EQ(chunk(id, 0, "abc").body, "bad chunk\n") << "a finished upload takes no more data";
  EXPECT_EQ(req("GET", "/api/upstatus?" + k() + "&id=" + id).status, 404);
}

// Done judges by the bytes covered, not by the bytes counted: overlapping and repeated chunks count
// once, and a gap keeps the upload open (409) until a chunk fills it.
TEST_F(uploadTest, doneWaitsUntilEveryByteIsCovered) {
  struct piece {
    int64_t off;
    std::string data;
  };
  struct {
    const char* what;
    int64_t size;
    std::vector<piece> first;  // after these done is 409
    std::vector<piece> rest;   // after these it is 200
    std::string saved;
  } cases[] = {
      {"two overlapping halves leave the tail", 16, {{0, "AAAAAAAA"}, {4, "BBBBBBBB"}}, {{12, "CCCC"}},
       "AAAABBBBBBBBCCCC"},
      {"a longer chunk again at the same offset", 4, {{0, "ab"}, {0, "ab"}}, {{0, "abcd"}}, "abcd"},
      {"a gap in the middle", 6, {{0, "ab"}, {4, "ef"}}, {{2, "cd"}}, "abcdef"},
      {"the first byte missing", 5, {{1, "bcde"}, {2, "cd"}}, {{0, "a"}}, "abcde"},
      {"pieces out of order, overlapping, meeting", 7, {{3, "defg"}, {1, "bc"}}, {{0, "ab"}}, "abcdefg"},
      {"empty chunks add nothing", 3, {{0, ""}, {1, ""}, {2, "c"}}, {{0, "ab"}}, "abc"},
  };
  for (auto& c : cases) {
    std::string id = init("name=cov.bin&size=" + std::to_string(c.size));
    for (auto& p : c.first) EXPECT_EQ(chunk(id, p.off, p.data).body, "ok") << c.what;
    EXPECT_EQ(done(id).body, "missing data\n") << c.what;
    for (auto& p : c.rest) EXPECT_EQ(chunk(id, p.off, p.data).body, "ok") << c.what;
    EXPECT_EQ(done(id).body, "{\"name\":\"cov.bin\"}\n") << c.what;
    EXPECT_EQ(slurp(file("cov.bin")), c.saved) << c.what;
    fs::remove(file("cov.bin"));
  }
}

// Single bytes scattered with gaps between them are refused once they would grow the record past
// its bound; a chunk that joins what is there is still taken.
TEST_F(uploadTest, scatteredBytesCannotGrowTheRecordWithoutBound) {
  coverage c;
  for (int64_t i = 0; i < static_cast<int64_t>(coverage::kMaxSpans); ++i) c.add(2 * i, 1);
  EXPECT_FALSE(c.roomFor(2 * coverage::kMaxSpans + 1, 1));
  EXPECT_TRUE(c.roomFor(1, 1)) << "fills a gap";
  EXPECT_TRUE(c.roomFor(2 * coverage::kMaxSpans - 1, 1)) << "touches the last span";
  EXPECT_EQ(c.add(0, 4), 2) << "only the bytes in the gaps count";
  EXPECT_EQ(c.covered(), static_cast<int64_t>(coverage::kMaxSpans) + 2);
}

// The same name again gets a counter at done.
TEST_F(uploadTest, aTakenNameGetsACounterAtDone) {
  std::string first = init("name=a.txt&size=6");
  chunk(first, 0, "abcdef");
  EXPECT_EQ(done(first).body, "{\"name\":\"a.txt\"}\n");
  std::string id = init("name=a.txt&size=1");
  chunk(id, 0, "z");
  EXPECT_EQ(done(id).body, "{\"name\":\"a (1).txt\"}\n");
  EXPECT_EQ(slurp(file("a.txt")), "abcdef");
  EXPECT_EQ(slurp(file("a (1).txt")), "z");
}

TEST_F(uploadTest, badRequestsAreRefusedWithTheirReason) {
  struct {
    const char* what;
    std::string target;
    std::string method;
    std::string body;
    headerList headers;
    int status;
    const char* message;
  } bad[] = {
      {"init by GET", "/api/init?size=1", "GET", "", {}, 405, "POST only\n"},
      {"init without size", "/api/init?name=x", "POST", "", {}, 400, "bad size\n"},
      {"init negative size", "/api/init?size=-1", "POST", "", {}, 400, "bad size\n"},
      {"init size not a number", "/api/init?size=12abc", "POST", "", {}, 400, "bad size\n"},
      {"chunk by POST", "/api/chunk?id=x&off=0", "POST", "a", {}, 405, "PUT only\n"},
      {"chunk of an unknown id", "/api/chunk?id=nope&off=0", "PUT", "a", {}, 400, "bad chunk\n"},
      {"done of an unknown id", "/api/done?id=nope", "GET", "", {}, 400, "unknown upload\n"},
      {"upstatus of an unknown id", "/api/upstatus?id=nope", "GET", "", {}, 404, "unknown upload\n"},
      {"abort of an unknown id", "/api/abort?id=nope", "GET", "", {}, 200, "ok"},
  };
  for (auto& c : bad) {
    std::string t = c.target + "&" + k();
    reply r = req(c.method, t, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.message) << c.what;
  }
}

// A chunk outside the file, one whose length is not stated, and one cut short are refused, and
// none of them is recorded.
TEST_F(uploadTest, chunksOutsideTheFileUnstatedOrCutShortAreRefused) {
  std::string id = init("name=b.bin&size=10");
  struct {
    const char* what;
    std::string off;
    std::string body;
  } badChunks[] = {
      {"past the end", "8", "abc"},   {"offset beyond size", "11", ""}, {"negative offset", "-1", "a"},
      {"offset not a number", "x", "a"}, {"huge offset", "9223372036854775807", "a"},
  };
  reply r;
  for (auto& c : badChunks) {
    r = req("PUT", "/api/chunk?" + k() + "&id=" + id + "&off=" + c.off, c.body);
    EXPECT_EQ(r.body, "bad chunk\n") << c.what;
  }
  // chunked transfer coding states no length
  int fd = connectTo(srv->port, phone && phoneAddrAvailable());
  sendRaw(fd, "PUT /api/chunk?" + k() + "&id=" + id +
                  "&off=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "bad chunk\n");
  closeConnection(fd);
  // a body cut short is not recorded
  fd = connectTo(srv->port, phone && phoneAddrAvailable());
  sendRaw(fd, "PUT /api/chunk?" + k() + "&id=" + id + "&off=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  endSending(fd);
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "chunk interrupted\n");
  closeConnection(fd);
  EXPECT_EQ(have(id), std::set<int64_t>{});
}

// A small file whole in one request: saved under a free name, which the answer carries, and a
// retry under the same id (its first answer lost) hears that name again instead of saving twice.
TEST_F(uploadTest, aSmallFileGoesWholeInOneRequestAndItsRetryIsAnsweredNotSavedAgain) {
  SKIP_WITHOUT_PHONE_ADDR();
  spit(file("note-01.txt"), "there before");
  auto put = [&](const std::string& id, const std::string& body) {
    return req("PUT", "/api/put?" + k() + "&id=" + id + "&name=note-01.txt&size=" + std::to_string(body.size()), body);
  };
  reply r = put("0123456789abcdef", "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"note-01 (1).txt\"}\n");
  EXPECT_EQ(put("0123456789abcdef", "hello").body, "{\"name\":\"note-01 (1).txt\"}\n");
  EXPECT_FALSE(fs::exists(file("note-01 (2).txt"))) << "a retry saves nothing more";
  EXPECT_EQ(slurp(file("note-01 (1).txt")), "hello");
  EXPECT_EQ(slurp(file("note-01.txt")), "there before");
  EXPECT_EQ(put("fedcba9876543210", "").body, "{\"name\":\"note-01 (2).txt\"}\n") << "an empty file";
  EXPECT_EQ(getStats().fromPhoneFiles, 2);
  EXPECT_TRUE(isReceived("note-01 (1).txt"));
  EXPECT_TRUE(partFiles(dir).empty());
}

TEST_F(uploadTest, aWholeFileRequestThatDoesNotFitIsRefusedAndLeavesNothing) {
  struct {
    const char* what;
    std::string query;
    std::string method;
    std::string body;
    int status;
    const char* message;
  } bad[] = {
      {"by POST", "id=0123456789abcdef&size=1", "POST", "a", 405, "PUT only\n"},
      {"no id", "size=1", "PUT", "a", 400, "bad id\n"},
      {"an id that is a path", "id=../../x.part0000&size=1", "PUT", "a", 400, "bad id\n"},
      {"an id in capitals", "id=0123456789ABCDEF&size=1", "PUT", "a", 400, "bad id\n"},
      {"a size other than the body's", "id=0123456789abcdef&size=2", "PUT", "a", 400, "bad size\n"},
      {"no size", "id=0123456789abcdef", "PUT", "a", 400, "bad size\n"},
      {"more than a request carries", "id=0123456789abcdef&size=1048577", "PUT", std::string(1048577, 'x'), 413,
       "too large for one request\n"},
  };
  for (auto& c : bad) {
    reply r = req(c.method, "/api/put?" + c.query + "&" + k(), c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.message) << c.what;
  }
  // a body cut short keeps nothing: the client sends the whole file again
  int fd = connectTo(srv->port, phone && phoneAddrAvailable());
  sendRaw(fd, "PUT /api/put?" + k() + "&id=00000000000000aa&name=cut.txt&size=10 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  endSending(fd);
  reply r;
  ASSERT_TRUE(readReply(fd, r));
  EXPECT_EQ(r.body, "chunk interrupted\n");
  closeConnection(fd);
  EXPECT_TRUE(partFiles(dir).empty());
  EXPECT_FALSE(fs::exists(file("cut.txt")));
  EXPECT_EQ(req("PUT", "/api/put?" + k() + "&id=00000000000000aa&name=cut.txt&size=3", "abc").body, "{\"name\":\"cut.txt\"}\n");
}

// An empty chunk first at an offset does not swallow the real one.
TEST_F(uploadTest, anEmptyChunkDoesNotSwallowTheRealOne) {
  std::string id = init("name=b.bin&size=10");
  EXPECT_EQ(chunk(id, 0, "").body, "ok");
  EXPECT_EQ(chunk(id, 0, "0123456789").body, "ok");
  EXPECT_EQ(done(id).status, 200);
  EXPECT_EQ(slurp(file("b.bin")), "0123456789");
}

// Abort deletes the partial file and forgets the id.
TEST_F(uploadTest, abortDeletesThePartialFileAndForgetsTheId) {
  std::string id = init("name=c&size=5");
  EXPECT_EQ(partFiles(dir).size(), 1u);
  EXPECT_EQ(req("GET", "/api/abort?" + k() + "&id=" + id).body, "ok");
  EXPECT_TRUE(partFiles(dir).empty());
  EXPECT_EQ(chunk(id, 0, "a").body, "bad chunk\n");
}

TEST_F(uploadTest, folderUploadFromAPhoneIsReceivedAndCounted) {
  SKIP_WITHOUT_PHONE_ADDR();
  hide("Photos");
  std::string id = init("name=IMG_0042.jpg&dir=../Photos//Trip/&size=4");
  chunk(id, 0, "jpeg");
  EXPECT_EQ(done(id).body, "{\"name\":\"Photos/Trip/IMG_0042.jpg\"}\n");
  EXPECT_EQ(slurp(file("Photos/Trip/IMG_0042.jpg")), "jpeg");
  EXPECT_TRUE(isReceived("Photos"));
  EXPECT_FALSE(isHidden("Photos")) << "a new upload shows a cleared folder again";
  EXPECT_EQ(pushOf("Photos"), 0);
  statsT s = getStats();
  EXPECT_EQ(s.fromPhoneFiles, 1);
  EXPECT_EQ(s.fromPhoneBytes, 4);
}

TEST_F(uploadTest, uploadFromTheLaptopIsOfferedNotReceived) {
  phone = false;
  std::string id = init("name=drop.txt&size=2");
  chunk(id, 0, "hi");
  EXPECT_EQ(done(id).status, 200);
  EXPECT_FALSE(isReceived("drop.txt"));
  EXPECT_GT(pushOf("drop.txt"), 0);
  EXPECT_EQ(getStats().fromPhoneFiles, 0);
}

TEST_F(uploadTest, idleUploadsAreDiscarded) {
  static monoClock::time_point fake = monoClock::now();
  setMonoClock([] { return fake; });
  std::string stale = init("name=s&size=3");
  std::string fresh = init("name=f&size=3");
  fake += std::chrono::hours(5);
  chunk(fresh, 0, "a");  // activity keeps it
  fake += std::chrono::hours(1) + std::chrono::seconds(1);
  discardIdleUploads(fake);
  EXPECT_EQ(done(stale).body, "unknown upload\n");
  EXPECT_EQ(done(fresh).body, "missing data\n");
  EXPECT_EQ(partFiles(dir).size(), 1u) << "the discarded upload's partial file is gone";
}

TEST_F(uploadTest, cleanupPartsAtStart) {
  for (auto n : {".x.part", ".part", "x.part", ".x.partial", ".0123456789abcdef.part"}) spit(file(n), "1");
  fs::create_directory(file("sub"));
  spit(file("sub/.y.part"), "1");
  cleanupParts();
  EXPECT_FALSE(fs::exists(file(".x.part")));
  EXPECT_FALSE(fs::exists(file(".part")));
  EXPECT_FALSE(fs::exists(file(".0123456789abcdef.part"))) << "no journal vouches for it";
  EXPECT_TRUE(fs::exists(file("x.part")));
  EXPECT_TRUE(fs::exists(file(".x.partial")));
  EXPECT_TRUE(fs::exists(file("sub/.y.part")));
}

namespace {

// The journal's covered spans of upload id, as the file holds them now.
json journalSpans(const std::string& path, const std::string& id) {
  json j = json::parse(slurp(path), nullptr, false);
  if (!j.is_object() || !j["uploads"].is_object() || !j["uploads"].contains(id)) return nullptr;
  return j["uploads"][id]["spans"];
}

}  // namespace

// A restart between two chunks: what the journal names is kept, its phone asks what is there and
// sends only the rest; an upload that stored nothing, and partial files nobody vouches for, go.
TEST_F(uploadTest, aRestartKeepsTheUploadsTheJournalVouchesFor) {
  ASSERT_TRUE(openLogs(dir));
  cleanupParts();  // as the program's start does: from here on the journal is kept
  const std::string body = "0123" "4567" "89ab";
  reply r = req("POST", "/api/init?" + k() + "&name=kept.txt&dir=Trip&size=12", "", {{"X-Kivo-Device", "Test <Phone>"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = json::parse(r.body)["id"];
  std::string empty = init("name=empty.txt&size=5");
  ASSERT_EQ(chunk(id, 0, body.substr(0, 4)).body, "ok");
  ASSERT_EQ(chunk(id, 8, body.substr(8)).body, "ok");
  // within a second of the chunk
  ASSERT_TRUE(waitUntil(std::chrono::seconds(10), [&] {
    return journalSpans(file(".uploads.json"), id) == json::parse("[[0,4],[8,12]]");
  })) << slurp(file(".uploads.json"));
  spit(file(".fedcba9876543210.part"), "stray");

  // the process ends: its tables go, its files stay
  resetUploads();
  resetBudget();
  resetJournal();
  cleanupParts();

  EXPECT_EQ(have(id), (std::set<int64_t>{0, 8}));
  EXPECT_EQ(req("GET", "/api/upstatus?" + k() + "&id=" + empty).status, 404) << "nothing of it had arrived";
  EXPECT_EQ(partFiles(dir), std::vector<std::string>{"." + id + ".part"});
  std::string log = slurp(file(".kivo.log"));
  EXPECT_NE(log.find("1 unfinished upload kept from the last run"), std::string::npos) << log;
  EXPECT_NE(log.find("upload " + empty + " dropped: nothing of it had arrived"), std::string::npos) << log;

  // the laptop's view names the phone it waits for, however long it has been quiet
  auto row = [&] {
    phone = false;
    json list = json::parse(req("GET", "/api/list?" + k()).body);
    phone = true;
    for (auto& e : list)
      if (e["name"] == "Trip/kept.txt") return e;
    return json();
  };
  json waiting = row();
  EXPECT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
  if (phoneAddrAvailable()) {
    EXPECT_EQ(waiting.value("by", ""), "Test <Phone>") << waiting.dump();
  }
  EXPECT_EQ(waiting.value("done", 0), 8);

  ASSERT_EQ(chunk(id, 4, body.substr(4, 4)).body, "ok");
  EXPECT_EQ(row().value("state", ""), "receiving") << "bytes came again";
  reply d = done(id);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(slurp(file("Trip/kept.txt")), body);
  EXPECT_TRUE(waitUntil(std::chrono::seconds(10), [&] {
    json j = json::parse(slurp(file(".uploads.json")), nullptr, false);
    return j.is_object() && j["uploads"].empty();
  })) << "a saved upload leaves the journal at once: " << slurp(file(".uploads.json"));
}

TEST_F(uploadTest, largeFileInShuffledParallelChunks) {
  const int64_t size = 64 << 20;
  std::string data(static_cast<size_t>(size), '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  // the page's chunks, and chunks that start and end inside the server's write pieces and pages
  // (the last one short)
  for (int64_t piece : {int64_t{8} << 20, (int64_t{3} << 20) + 12345}) {
    SCOPED_TRACE(piece);
    std::string id = init("name=big.bin&size=" + std::to_string(size));
    std::vector<int64_t> offs;
    for (int64_t o = 0; o < size; o += piece) offs.push_back(o);
    offs.push_back(0);
    offs.push_back(3 * piece);  // some sent twice
    std::shuffle(offs.begin(), offs.end(), rng);
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < offs.size();) {
          int64_t o = offs[i];
          std::string part = data.substr(static_cast<size_t>(o), static_cast<size_t>(std::min(piece, size - o)));
          if (chunk(id, o, part).body != "ok") ++failures;
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    reply r = done(id);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string saved = json::parse(r.body).value("name", "");
    EXPECT_TRUE(sha256(slurp(file(saved))) == sha256(data)) << saved;
  }
}

TEST_F(uploadTest, concurrentCompletionsOfOneNameNeverReplaceEachOther) {
  const int n = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(init("name=same.txt&size=3"));
    char body[4];
    snprintf(body, sizeof body, "%03d", i);
    chunk(ids.back(), 0, body);
  }
  std::vector<std::thread> ts;
  std::vector<std::string> names(n);
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] { names[i] = json::parse(done(ids[i]).body).value("name", ""); });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n));
  std::set<std::string> contents;
  for (auto& nm : names) contents.insert(slurp(file(nm)));
  EXPECT_EQ(contents.size(), static_cast<size_t>(n)) << "every upload's bytes survive under its own name";
}

// The data folder's disk holds 1 MiB: a file larger than that is refused at its init, before
// anything is written.
TEST_F(uploadTest, fullDiskIsFoundAtInitAndLeavesNothing) {
  std::string small = dir + "/small";
  makeDirs(small);
  std::string why;
  if (!mountSmallDisk(small, "size=1m", &why)) GTEST_SKIP() << why;
  gDataDir = small;
  {
    testServer s(buildRoutes());
    reply r = call(s.port, "POST", "/api/init?" + k() + "&name=x&size=" + std::to_string(8 << 20));
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, "Not enough space on the laptop\n");
    EXPECT_TRUE(partFiles(small).empty()) << "no partial file is left behind";
    r = call(s.port, "POST", "/api/init?" + k() + "&name=x&size=1000");
    EXPECT_EQ(r.status, 200) << "a size that fits is still accepted";
  }
  resetUploads();
  gDataDir = dir;
  unmountSmallDisk(small);
}
