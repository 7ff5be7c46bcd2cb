// "/f/" through the route table: resolution, headers, send progress, stopping, statistics, and the
// same downloads made by real clients.
#include "sendroutes.h"
#include "program/routes.h"
#include "base/clock.h"

#include "base/globals.h"
#include "platform/crypto.h"
#include "api/download.h"
#include "platform/files.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/sending.h"
#include "stores/settings.h"
#include "stores/shared.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

using stillClock::advance;

std::string pattern(size_t n, unsigned seed) { return seededBytes(n, seed); }

class downloadTest : public sendRoutesTest {
 protected:
  downloadTest() : sendRoutesTest(kKey) {}
  void prepare() override {
    sendRoutesTest::prepare();
    stillClock::start();
  }
  reply get(const std::string& path, const headerList& h = {}, const std::string& method = "GET") {
    int before = served;
    reply r = call(srv->port, method, "/f/" + path + "?k=" + kKey, "", h);
    settle(before + 1);
    return r;
  }
  // The serving thread counts its last piece just after the client has it: wait until the
  // handlers are done.
  void settle(int servedAtLeast, bool allDone = false) {
    waitUntil(std::chrono::seconds(5), [&] { return served >= servedAtLeast && !(allDone && inflight > 0); });
  }
  reply stop(const std::string& name) { return call(srv->port, "POST", "/api/stop?name=" + name + "&k=" + kKey); }
};

}  // namespace

TEST_F(downloadTest, whatResolvesAndWhatDoesNot) {
  makeDirs(file("Photos"));
  spit(file("Photos/a.jpg"), "jpeg bytes");
  spit(file("Photos/.env"), "secret");
  spit(file("notes.txt"), "hello");
  struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"notes.txt", 200, "hello"},
      {"Photos/a.jpg", 200, "jpeg bytes"},
      {"Photos%5Ca.jpg", 200, "jpeg bytes"},
      {"", 404, "404 page not found\n"},
      {"Photos", 404, "404 page not found\n"},
      {"Photos/.env", 404, "404 page not found\n"},
      {".kivo_key", 404, "404 page not found\n"},
      {".stats.json", 404, "404 page not found\n"},
      {"Photos/../notes.txt", 404, "404 page not found\n"},
      {"missing.txt", 404, "404 page not found\n"},
      {"notes.txt/x", 404, "404 page not found\n"},
  };
  spit(file(".kivo_key"), "key");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.target);
    reply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_FALSE(r.has("Content-Disposition"));
    }
  }
  // without the key the guard answers first
  EXPECT_EQ(call(srv->port, "GET", "/f/notes.txt").status, 403);
}

TEST_F(downloadTest, headersOfADownload) {
  spit(file("notes.txt"), "hello");
  reply r = get("notes.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.head("Content-Disposition"), "attachment; filename=notes.txt");
  EXPECT_EQ(r.head("Cache-Control"), "no-store");
  EXPECT_EQ(r.head("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.head("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.head("Content-Length"), "5");
  EXPECT_TRUE(r.has("Last-Modified"));

  reply bad = get("notes.txt", {{"Range", "bytes=9-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.head("Content-Range"), "bytes */5");
  EXPECT_FALSE(bad.has("Cache-Control"));
  EXPECT_FALSE(bad.has("Last-Modified"));

  reply same = get("notes.txt", {{"If-Modified-Since", r.head("Last-Modified")}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.head("Cache-Control"), "no-store");
  EXPECT_FALSE(same.has("Content-Type"));
}

TEST_F(downloadTest, sharedItemDownloadsUnderItsNameOnDisk) {
  std::string outside = makeTempDir();
  spit(outside + "/report.pdf", "%PDF-1.4 theirs");
  spit(file("report.pdf"), "%PDF-1.4 ours");
  auto names = addShared({outside + "/report.pdf"});
  ASSERT_EQ(names.size(), 1u);
  ASSERT_NE(names[0], "report.pdf");
  ASSERT_EQ(names[0], "report (1).pdf");
  reply r = get("report%20(1).pdf");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF-1.4 theirs");
  EXPECT_EQ(r.head("Content-Disposition"), "attachment; filename=report.pdf");
  EXPECT_EQ(r.head("Content-Type"), "application/pdf");
  removeTree(outside);
}

// A plain filename= every client can take (printable ASCII, "_" for the rest, no quote, backslash
// or "%"), and the name itself in filename*= whenever the two differ.
TEST(disposition, encodingTable) {
  struct {
    std::string name, value;
  } cases[] = {
      {"notes.txt", "attachment; filename=notes.txt"},
      {"report (1).pdf", "attachment; filename=\"report (1).pdf\""},
      {"a;b=c,d@e", "attachment; filename=\"a;b=c,d@e\""},
      {"~tilde-ok_", "attachment; filename=~tilde-ok_"},
      {"say \"hi\".txt", "attachment; filename=\"say _hi_.txt\"; filename*=utf-8''say%20%22hi%22.txt"},
      {"back\\slash", "attachment; filename=back_slash; filename*=utf-8''back%5Cslash"},
      {"100%.txt", "attachment; filename=100_.txt; filename*=utf-8''100%25.txt"},
      {"tab\there", "attachment; filename=tab_here; filename*=utf-8''tab%09here"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
       "attachment; filename=___.txt; filename*=utf-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.txt"},
      {"caf\xc3\xa9 menu.pdf", "attachment; filename=\"caf_ menu.pdf\"; filename*=utf-8''caf%C3%A9%20menu.pdf"},
      {"\xe6\x97\xa5\xe6\x9c\xac's*100%.txt",
       "attachment; filename=__'s*100_.txt; filename*=utf-8''%E6%97%A5%E6%9C%AC%27s%2A100%25.txt"},
      {"\xF0\x9F\x93\xB7.jpg", "attachment; filename=_.jpg; filename*=utf-8''%F0%9F%93%B7.jpg"},
      {"a\xFF.txt", "attachment; filename=a_.txt; filename*=utf-8''a%FF.txt"},
      {"new\nline(1).txt", "attachment; filename=\"new_line(1).txt\"; filename*=utf-8''new%0Aline%281%29.txt"},
      {"del\x7f", "attachment; filename=del_; filename*=utf-8''del%7F"},
  };
  for (auto const& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.value) << c.name;
}

TEST_F(downloadTest, progressContinuesWithin8sAndRestartsAfter) {
  spit(file("big.bin"), pattern(1000, 1));
  struct {
    const char* what;
    std::chrono::seconds pause;
    sendProgress afterSecond;
    int64_t files;
  } cases[] = {
      {"within 8 s the follow-up continues", std::chrono::seconds(8), {"sent", 100, 1000}, 1},
      {"after more than 8 s it starts again", std::chrono::seconds(9), {"sending", 50, 500}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    resetSending();
    int64_t before = getStats().toPhoneFiles;
    EXPECT_EQ(get("big.bin", {{"Range", "bytes=0-499"}}).status, 206);
    EXPECT_EQ(sendState("big.bin"), (sendProgress{"sending", 50, 500}));
    advance(std::chrono::seconds(4));
    EXPECT_EQ(sendState("big.bin"), sendProgress{});
    advance(c.pause - std::chrono::seconds(4));
    reply r = get("big.bin", {{"Range", "bytes=500-"}});
    EXPECT_EQ(r.body.size(), 500u);
    EXPECT_EQ(sendState("big.bin"), c.afterSecond);
    EXPECT_EQ(getStats().toPhoneFiles - before, c.files);
    advance(std::chrono::seconds(3600));
    // "sent" has no time limit; an unfinished row goes quiet
    EXPECT_EQ(sendState("big.bin").state, c.files ? "sent" : "");
  }
}

TEST_F(downloadTest, freshRequestsRestartAndCountOncePerTransfer) {
  std::string data = pattern(3000, 2);
  spit(file("f.bin"), data);
  EXPECT_EQ(get("f.bin").body, data);
  EXPECT_EQ(sendState("f.bin"), (sendProgress{"sent", 100, 3000}));
  EXPECT_EQ(getStats().toPhoneFiles, 1);
  EXPECT_EQ(getStats().toPhoneBytes, 3000);

  // "bytes=0-" restarts even right away; two whole downloads count two files
  EXPECT_EQ(get("f.bin", {{"Range", "bytes=0-"}}).status, 206);
  EXPECT_EQ(getStats().toPhoneFiles, 2);

  // HEAD, 304 and 416 start the counter without body bytes
  struct {
    const char* what;
    std::string method;
    headerList headers;
    int status;
  } quiet[] = {
      {"HEAD", "HEAD", {}, 200},
      {"304", "GET", {{"If-None-Match", "*"}}, 304},
      {"416 from 0", "GET", {{"Range", "bytes=0-x"}}, 416},
  };
  for (auto const& q : quiet) {
    SCOPED_TRACE(q.what);
    EXPECT_EQ(get("f.bin", {}, "GET").status, 200);  // back to "sent"
    EXPECT_EQ(get("f.bin", q.headers, q.method).status, q.status);
    EXPECT_EQ(sendState("f.bin"), (sendProgress{"sending", 0, 0}));
  }
  // a non-fresh request only renews the time
  get("f.bin");
  EXPECT_EQ(get("f.bin", {{"Range", "bytes=5000-"}}).status, 416);
  EXPECT_EQ(sendState("f.bin").state, "sent");
}

TEST_F(downloadTest, zeroByteFileNeverSent) {
  spit(file("empty"), "");
  reply r = get("empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sendState("empty"), (sendProgress{"sending", 0, 0}));
  EXPECT_EQ(getStats().toPhoneFiles, 0);
  advance(std::chrono::seconds(4));
  EXPECT_EQ(sendState("empty"), sendProgress{});
}

TEST_F(downloadTest, twoPhonesOnOneFileShareTheLaterCounter) {
  auto a = statFor("clip.mp4", 1000, true);
  countHook phoneA = sendCounter(a, "clip.mp4");
  phoneA(600);
  auto b = statFor("clip.mp4", 1000, true);  // the second phone's request restarts the row
  ASSERT_EQ(a, b);
  countHook phoneB = sendCounter(b, "clip.mp4");
  phoneA(400);
  EXPECT_EQ(sendState("clip.mp4"), (sendProgress{"sending", 40, 400}));
  phoneB(600);
  EXPECT_EQ(sendState("clip.mp4"), (sendProgress{"sent", 100, 1000}));
  phoneB(400);
  EXPECT_EQ(getStats().toPhoneFiles, 1);
  EXPECT_EQ(getStats().toPhoneBytes, 1000);

  // through the server: phone A's download is held mid-body while phone B fetches the whole file
  std::string data = pattern(24 << 20, 3);
  spit(file("clip.mp4"), data);
  int held = connectTo(srv->port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(sendRaw(held, rawRequest("GET", "/f/clip.mp4?k=" + kKey)));
  char buf[4096];
  ASSERT_GT(receiveWithin(held, buf, sizeof buf, 5000), 0);  // A's counter has started
  EXPECT_EQ(get("clip.mp4").body, data);
  EXPECT_EQ(sendState("clip.mp4").state, "sent");
  EXPECT_EQ(getStats().toPhoneFiles, 2);
  closeConnection(held);
  settle(0, true);
  EXPECT_EQ(getStats().toPhoneFiles, 2);
}

TEST_F(downloadTest, stopRefusesTheNameAndItsMembersFor20s) {
  makeDirs(file("Photos"));
  spit(file("Photos/a.jpg"), "jpeg");
  std::string outside = makeTempDir();
  spit(outside + "/song.mp3", "mp3");
  auto names = addShared({outside + "/song.mp3"});
  markPush(names);
  ASSERT_EQ(names, std::vector<std::string>{"song.mp3"});

  get("Photos/a.jpg");
  get("song.mp3");
  auto whole = statFor("Photos", 10, false);  // a record under the bare name, as a stop sees it
  ASSERT_EQ(sendState("Photos").state, "sending");
  ASSERT_EQ(sendState("song.mp3").state, "sent");
  EXPECT_EQ(call(srv->port, "POST", "/api/stop?name=Photos&k=" + kKey, "", {}, true).status, 403);
  reply ok = stop("Photos");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(stop("song.mp3").status, 200);

  for (const char* p : {"Photos/a.jpg", "Photos/missing.jpg", "Photos", "Photos%5Ca.jpg", "/Photos/a.jpg", "song.mp3"}) {
    SCOPED_TRACE(p);
    reply r = get(p);
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, "Stopped on the laptop\n");
  }
  EXPECT_EQ(get("Photos2").status, 404);  // only the name itself is stopped
  // the counters of the name and its members are gone; the shared item and its marker too
  EXPECT_EQ(sendState("Photos/a.jpg"), sendProgress{});
  EXPECT_EQ(sendState("Photos"), sendProgress{});
  EXPECT_EQ(sendState("song.mp3"), sendProgress{});
  EXPECT_FALSE(sharedLookup("song.mp3", nullptr));
  EXPECT_EQ(pushOf("song.mp3"), 0);
  (void)whole;

  advance(std::chrono::seconds(20) - std::chrono::nanoseconds(1));
  EXPECT_EQ(get("Photos/a.jpg").status, 410);
  advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(get("Photos/a.jpg").status, 200);  // the file stays where it was
  EXPECT_EQ(get("song.mp3").status, 404);      // the shared item does not
  removeTree(outside);
}

// A stop cuts what is already being sent under the name: a file, and a folder's member. The phone
// reads at a phone's pace, so the send is still running when the stop comes.
TEST_F(downloadTest, stopCutsRunningSends) {
  constexpr size_t kSize = 64 << 20;
  std::string data = pattern(kSize, 5);
  makeDirs(file("Photos"));
  spit(file("big200.bin"), data);
  spit(file("Photos/clip.mp4"), data);
  for (auto [path, name] : {std::pair{"big200.bin", "big200.bin"}, std::pair{"Photos/clip.mp4", "Photos"}}) {
    SCOPED_TRACE(path);
    int fd = connectTo(srv->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRaw(fd, rawRequest("GET", std::string("/f/") + path + "?k=" + kKey)));
    std::vector<char> buf(256 << 10);
    size_t got = 0;
    bool stopped = false, ended = false;
    // each read takes what a phone gets in about 10 ms; a send that is not cut runs for seconds
    waitUntil(std::chrono::seconds(20), [&] {
      int64_t n = receiveWithin(fd, buf.data(), buf.size(), 2000);
      if (n < 0) return true;  // silent for 2 s: neither sending nor closed
      if (n == 0) return ended = true;
      got += static_cast<size_t>(n);
      if (!stopped && got >= (4u << 20)) {
        EXPECT_EQ(stop(name).status, 200);
        stopped = true;
      }
      return false;
    });
    EXPECT_TRUE(stopped);
    // the connection was closed, not left hanging: at once, with what the buffers held dropped (a
    // reset, which the read above takes for silence)
    if (!ended) ended = closedByPeer(fd, 0);
    EXPECT_TRUE(ended);
    EXPECT_LT(got, kSize / 2);
    EXPECT_LT(got, size_t{12} << 20) << "bytes went on arriving after the stop";
    closeConnection(fd);
    settle(0, true);
    EXPECT_EQ(sendState(path).state, "") << "a cut send goes on counting";
    EXPECT_EQ(getStats().toPhoneFiles, 0);
  }
}

TEST(sendGoesOn, onlyAStopOfItsOwnNameEndsASend) {
  resetSending();
  auto mine = sendGoesOn("Trip");
  auto other = sendGoesOn("Tripod");
  EXPECT_TRUE(mine());
  stopOnLaptop("Trip/a.jpg");  // not a name a send is keyed by
  stopOnLaptop("Tripod2");
  EXPECT_TRUE(mine());
  EXPECT_TRUE(other());
  stopOnLaptop("Trip");
  EXPECT_FALSE(mine());
  EXPECT_TRUE(other());
  resetSending();  // the stop ends; the cut send stays cut
  EXPECT_FALSE(mine());
}

// ---- real clients ----

namespace {

std::string sha256(const std::string& data) {
  sha256Hash h = sha256Begin();
  sha256Add(h, data);
  return sha256Hex(h);
}

bool haveTool(const char* name) { return runCommand("command -v " + std::string(name) + " >/dev/null") == 0; }

int run(const std::string& cmd) { return runCommand(cmd); }

class clientTest : public downloadTest {
 protected:
  void SetUp() override {
    downloadTest::SetUp();
    if (!linuxProgramsRun()) GTEST_SKIP() << "curl and aria2c, the download clients, do not run here";
    setMonoClock(nullptr);  // real clients, real time
    source = pattern(24 << 20, 7);
    spit(file("movie.mp4"), source);
    out = makeTempDir();
  }
  void TearDown() override {
    removeTree(out);
    downloadTest::TearDown();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->port) + "/f/movie.mp4?k=" + kKey; }
  int64_t filesCounted() {
    settle(1, true);
    return getStats().toPhoneFiles;
  }
  std::string source, out;
};

}  // namespace

TEST_F(clientTest, curlRange) {
  if (!haveTool("curl")) GTEST_SKIP() << "no curl";
  ASSERT_EQ(run("curl -sf --noproxy '*' -r 1000-1999,5000-5009 -o " + out + "/multi '" + url() + "'"), 0);
  ASSERT_EQ(run("curl -sf --noproxy '*' -r 1048576- -o " + out + "/tail '" + url() + "'"), 0);
  EXPECT_EQ(sha256(slurp(out + "/tail")), sha256(source.substr(1048576)));
  EXPECT_NE(slurp(out + "/multi").find("Content-Range: bytes 5000-5009/"), std::string::npos);
  EXPECT_EQ(filesCounted(), 0);  // neither request restarted the counter, and they never reach the size together
}

TEST_F(clientTest, curlResumesAfterACut) {
  if (!haveTool("curl")) GTEST_SKIP() << "no curl";
  // the reader stops after 3 MB: curl dies on the closed pipe mid-body
  run("curl -s --noproxy '*' '" + url() + "' | head -c 3000000 > " + out + "/movie.mp4");
  ASSERT_EQ(slurp(out + "/movie.mp4").size(), 3000000u);
  ASSERT_EQ(run("curl -sf --noproxy '*' -C - -o " + out + "/movie.mp4 '" + url() + "'"), 0);
  EXPECT_EQ(sha256(slurp(out + "/movie.mp4")), sha256(source));
  EXPECT_EQ(filesCounted(), 1);
  EXPECT_EQ(getStats().toPhoneBytes, static_cast<int64_t>(source.size()));
  EXPECT_EQ(sendState("movie.mp4").state, "sent");
}

TEST_F(clientTest, aria2ParallelSegments) {
  if (!haveTool("aria2c")) GTEST_SKIP() << "no aria2c (scripts/install-deps.sh installs it)";
  ASSERT_EQ(run("aria2c -q --no-conf -x6 -s6 -k1M --min-split-size=1M --file-allocation=none --allow-overwrite=true "
                "--all-proxy='' -d " + out + " -o got '" + url() + "'"),
            0);
  EXPECT_EQ(sha256(slurp(out + "/got")), sha256(source));
  EXPECT_EQ(filesCounted(), 1);
  EXPECT_EQ(sendState("movie.mp4").state, "sent");
}

// The names real clients save. curl -OJ reads only filename= and saves it as it is; wget reads
// filename*= too. Neither may fall back to the URL, which holds the access key.
TEST_F(downloadTest, realClientsSaveSaneNames) {
  if (!linuxProgramsRun()) GTEST_SKIP() << "curl and wget, the clients it saves with, do not run here";
  bool curl = haveTool("curl"), wget = haveTool("wget");
  if (!curl && !wget) GTEST_SKIP() << "neither curl nor wget (scripts/install-deps.sh installs both)";
  setMonoClock(nullptr);
  struct {
    std::string name, path, curlSaves, wgetSaves;
  } cases[] = {
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "%E6%97%A5%E6%9C%AC%E8%AA%9E.txt", "___.txt",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"},
      {"say \"hi\".txt", "say%20%22hi%22.txt", "say _hi_.txt", "say \"hi\".txt"},
      {"100%.txt", "100%25.txt", "100_.txt", "100%.txt"},
      {"plain name.txt", "plain%20name.txt", "plain name.txt", "plain name.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file(c.name), "content of " + c.name);
    std::string url = "'http://127.0.0.1:" + std::to_string(srv->port) + "/f/" + c.path + "?k=" + kKey + "'";
    for (bool useCurl : {true, false}) {
      if (!(useCurl ? curl : wget)) continue;
      std::string out = makeTempDir();
      std::string cmd = useCurl ? "curl -sSf --noproxy '*' -OJ " : "wget -q --no-proxy --content-disposition ";
      ASSERT_EQ(run("cd " + out + " && " + cmd + url), 0) << cmd;
      std::vector<std::string> saved;
      for (auto& e : std::filesystem::directory_iterator(out)) saved.push_back(e.path().filename().string());
      EXPECT_EQ(saved, std::vector<std::string>{useCurl ? c.curlSaves : c.wgetSaves}) << cmd;
      if (saved.size() == 1) {
        EXPECT_EQ(slurp(out + "/" + saved[0]), "content of " + c.name);
      }
      removeTree(out);
    }
  }
}
