// Shared items and push markers: naming, their files, a restart, and the routes through the server.
#include "base/globals.h"
#include "stores/hidden.h"
#include "base/log.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/shared.h"
#include "testutil.h"
#include "program/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

// An empty data folder, empty tables, and files to share in a folder of their own.
class sharedTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    resetSharedTables();
    resetPush();
    resetHidden();
    out = makeTempDir();
  }
  void TearDown() override {
    resetSharedTables();
    resetPush();
    resetHidden();
    removeTree(out);
    dataDirTest::TearDown();
  }
  // Creates a file (or, with a trailing "/", a folder) under out and returns its path.
  std::string make(const std::string& rel) {
    std::string p = out + "/" + rel;
    for (size_t i = out.size() + 1; i < p.size(); ++i) {
      if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
    }
    if (p.back() == '/') {
      p.pop_back();
    } else {
      spit(p, "content of " + rel);
    }
    return p;
  }
  std::map<std::string, std::string> table() {
    return sharedItems();
  }
  std::string out;
};

using names = std::vector<std::string>;

TEST_F(sharedTest, newNamesAvoidTheTableAndTheDataFolder) {
  for (const char* taken : {"report.pdf", "archive.tar.gz", ".env", "Photos"}) spit(file(taken), "");
  std::string a = make("report.pdf"), b = make("b/report.pdf"), tar = make("archive.tar.gz"),
              photos = make("Photos/"), env = make(".env"), x1 = make("c/x.txt"), x2 = make("d/x.txt"),
              plain = make("e/plain");
  names got = addShared({a, b, tar, photos, env, x1, x2, plain});
  EXPECT_EQ(got, (names{"report (1).pdf", "report (2).pdf", "archive.tar (1).gz", "Photos (1)", " (1).env",
                        "x.txt", "x (1).txt", "plain"}));
  auto t = table();
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t["report (1).pdf"], a);
  EXPECT_EQ(t["report (2).pdf"], b);
  EXPECT_EQ(t["Photos (1)"], photos);
  EXPECT_EQ(t["x (1).txt"], x2);

  // Names in the table count as taken just as entries of the data folder do.
  unlink(file("report.pdf").c_str());
  EXPECT_EQ(addShared({make("f/report.pdf")}), names{"report.pdf"});
  EXPECT_EQ(addShared({make("g/report.pdf")}), names{"report (3).pdf"});
}

TEST_F(sharedTest, theSamePathKeepsItsNameWhateverItsSpelling) {
  std::string a = make("dir/a.txt");
  make("dir/A.TXT");  // another file on a case-sensitive file system
  ASSERT_EQ(addShared({a}), names{"a.txt"});
  names got = addShared({"\"" + a + "\"", "  " + out + "//dir/./x/../a.txt/  ", "\"  " + a + " \"", a,
                         out + "/dir/A.TXT"});
  EXPECT_EQ(got, (names{"a.txt", "a.txt", "a.txt", "a.txt", "A.TXT"}));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"a.txt", a}, {"A.TXT", out + "/dir/A.TXT"}}));
}

TEST_F(sharedTest, unusablePathsAreLeftOutSilently) {
  std::string fifo = out + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string good = make("good.txt");
  names got = addShared({"", "\"\"", "   ", out + "/missing.txt", fifo, good + std::string("\0x", 2),
                         "  \"" + good + "\"  ", good + "/more", good});
  EXPECT_EQ(got, names{"good.txt"});
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(sharedTest, relativePathsAreTakenFromTheCurrentFolder) {
  std::string a = make("sub/rel.txt");
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir((out + "/sub").c_str()), 0);
  names got = addShared({"rel.txt", "../sub/./rel.txt"});
  ASSERT_EQ(chdir(before), 0);
  EXPECT_EQ(got, (names{"rel.txt", "rel.txt"}));
  EXPECT_EQ(table()["rel.txt"], a);
}

TEST_F(sharedTest, aNewItemIsNoLongerHiddenAndSharingIsLogged) {
  ASSERT_TRUE(openLogs(dir));
  hide("film.mp4");
  hide("other");
  std::string film = make("film.mp4");
  EXPECT_EQ(addShared({film}), names{"film.mp4"});
  EXPECT_FALSE(isHidden("film.mp4"));
  EXPECT_TRUE(isHidden("other"));
  EXPECT_EQ(slurp(file(".hidden.json")), R"({"other":true})");
  EXPECT_NE(slurp(file(".kivo.log")).find(" sharing film.mp4 from " + film + "\n"), std::string::npos);

  // Re-sharing a known path changes nothing and logs nothing.
  spit(file(".hidden.json"), "sentinel");
  std::string log = slurp(file(".kivo.log"));
  EXPECT_EQ(addShared({film}), names{"film.mp4"});
  EXPECT_EQ(slurp(file(".hidden.json")), "sentinel");
  EXPECT_EQ(slurp(file(".kivo.log")), log);
}

TEST_F(sharedTest, filesAreWrittenByteExact) {
  struct stat st{};
  addShared({});
  EXPECT_EQ(slurp(file(".shared.json")), "{}");
  markPush({});
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":0,"pushes":{}})");

  std::string z = make("z.txt"), odd = make("a<b&c>.txt"), B = make("B.txt");
  names got = addShared({z, odd, B});
  markPush(got);
  EXPECT_EQ(slurp(file(".shared.json")), "{\n  \"B.txt\": \"" + B + "\",\n  \"a\\u003cb\\u0026c\\u003e.txt\": \"" + out +
                                             "/a\\u003cb\\u0026c\\u003e.txt\",\n  \"z.txt\": \"" + z + "\"\n}");
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":3,"pushes":{"B.txt":3,"a\u003cb\u0026c\u003e.txt":2,"z.txt":1}})");
  for (const char* f : {".shared.json", ".push.json"}) {
    ASSERT_EQ(stat(file(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
}

TEST_F(sharedTest, markersFollowTheOneGrowingSequence) {
  markPush({"a", "b", "a"});  // a name given twice keeps the later number
  EXPECT_EQ(pushOf("a"), 3);
  EXPECT_EQ(pushOf("b"), 2);
  unmarkPush("a");
  unmarkPush("never");
  EXPECT_EQ(pushOf("a"), 0);
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":3,"pushes":{"b":2}})");
  markPush({"a"});
  EXPECT_EQ(pushOf("a"), 4);
}

TEST_F(sharedTest, itemsAndMarkersSurviveARestart) {
  std::string a = make("a.txt"), photos = make("Photos/");
  markPush(addShared({a, photos}));
  markPush({"a.txt"});
  resetSharedTables();
  resetPush();
  std::string ignored;
  EXPECT_FALSE(sharedLookup("a.txt", &ignored));

  loadShared();
  loadPush();
  std::string p;
  ASSERT_TRUE(sharedLookup("Photos", &p));
  EXPECT_EQ(p, photos);
  EXPECT_EQ(pushOf("a.txt"), 3);
  EXPECT_EQ(pushOf("Photos"), 2);
  EXPECT_EQ(addShared({a}), names{"a.txt"});
  markPush({"Photos"});
  EXPECT_EQ(pushOf("Photos"), 4);
}

TEST_F(sharedTest, damagedFilesLoadAsEmptyTables) {
  struct {
    std::string shared, push;
    int64_t seq;  // what a new marker follows
  } cases[] = {
      {"", "", 0},
      {"null", "null", 0},
      {"[]", "[]", 0},
      {R"({"a":1})", R"({"seq":5})", 0},
      {R"({"a":"/x","b":null})", R"({"seq":5,"pushes":null})", 0},
      {R"({"a":"/x"} x)", R"({"seq":"5","pushes":{}})", 0},
      {R"({"a":"/x")", R"({"seq":5,"pushes":{"a":"1"}})", 0},
      {R"("a")", R"({"seq":5,"pushes":[]})", 0},
      {R"({"a":["/x"]})", R"({"seq":5.5,"pushes":{}})", 0},
      // a "seq" below a stored marker must not hand that number out again
      {"{}", R"({"seq":2,"pushes":{"a":7}})", 7},
      {"{}", R"({"pushes":{"a":4}})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared + " | " + c.push);
    resetSharedTables();
    resetPush();
    spit(file(".shared.json"), c.shared);
    spit(file(".push.json"), c.push);
    loadShared();
    loadPush();
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(pushSeq(), c.seq);
    if (c.seq == 0) {
      EXPECT_EQ(pushOf("a"), 0);
    }
  }
}

TEST_F(sharedTest, concurrentSharesOfTheSamePathsAgreeOnOneName) {
  names paths;
  for (char d = '0'; d < '6'; ++d) paths.push_back(make(std::string("d") + d + "/same.txt"));
  std::vector<names> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      names mine = addShared(paths);
      markPush(mine);
      results[t] = mine;
    });
  }
  for (auto& th : threads) th.join();
  for (auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(table().size(), 6u);
  EXPECT_EQ(pushSeq(), 48);
}

// The routes through the real server.
class shareRoutesTest : public sharedTest {
 protected:
  void SetUp() override {
    sharedTest::SetUp();
    gKey = kKey;
    srv = std::make_unique<testServer>(buildRoutes());
  }
  void TearDown() override {
    srv.reset();
    sharedTest::TearDown();
  }
  reply post(const std::string& target, const std::string& body = "", bool phone = false) {
    return call(srv->port, "POST", target, body, {{"Content-Type", "application/json"}}, phone);
  }
  std::unique_ptr<testServer> srv;
};

TEST_F(shareRoutesTest, shareAnswersTheNamesAndMarksThem) {
  std::string a = make("a.txt"), b = make("b.txt");
  reply r = post("/api/share?k=" + kKey, json::array({a, out + "/missing", b, a}).dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.head("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[\"a.txt\",\"b.txt\",\"a.txt\"]\n");
  EXPECT_EQ(pushOf("a.txt"), 3);
  EXPECT_EQ(pushOf("b.txt"), 2);

  r = post("/api/share?k=" + kKey, json::array({a}).dump());
  EXPECT_EQ(r.body, "[\"a.txt\"]\n");
  EXPECT_EQ(pushOf("a.txt"), 4);  // sharing again raises the marker
}

TEST_F(shareRoutesTest, shareWithNothingAcceptedAnswersNullAndStillWrites) {
  for (const std::string body : {"[]", "[\"/no/such/file\", \"\"]"}) {
    SCOPED_TRACE(body);
    unlink(file(".shared.json").c_str());
    unlink(file(".push.json").c_str());
    reply r = post("/api/share?k=" + kKey, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null\n");
    EXPECT_EQ(slurp(file(".shared.json")), "{}");
    EXPECT_EQ(slurp(file(".push.json")), R"({"seq":0,"pushes":{}})");
  }
}

TEST_F(shareRoutesTest, shareRefusesAnythingButAListOfTexts) {
  std::string a = make("a.txt");
  const std::string bodies[] = {"", "null", "{}", "{\"a\":\"" + a + "\"}", "\"" + a + "\"", "not json",
                                "[\"" + a + "\", 1]", "[\"" + a + "\", null]", "[[\"" + a + "\"]]",
                                "[\"" + a + "\"] x", "[\"" + a + "\"", "[\"a\xFF\"]",
                                "[" + std::string(1000, '[') + "\"" + a + "\"" + std::string(1001, ']')};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    reply r = post("/api/share?k=" + kKey, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad list\n");
    EXPECT_EQ(r.head("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(pushSeq(), 0);
  EXPECT_FALSE(std::ifstream(file(".shared.json")).good());

  // just under the limit is read whole
  std::string pad(1 << 20, ' ');
  std::string fits = json::array({a}).dump();
  fits += pad.substr(0, (1 << 20) - fits.size());
  EXPECT_EQ(post("/api/share?k=" + kKey, fits).body, "[\"a.txt\"]\n");
  // one byte more is refused whole, even though what would fit is a valid list
  reply over = post("/api/share?k=" + kKey, fits + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "list too large\n");
  EXPECT_EQ(pushSeq(), 1);
}

TEST_F(shareRoutesTest, onlyTheLaptopMayShareOrUnshare) {
  SKIP_WITHOUT_PHONE_ADDR();
  std::string a = make("a.txt");
  std::string body = json::array({a}).dump();
  markPush(addShared({make("b.txt")}));
  for (const std::string path : {"/api/share?", "/api/unshare?name=b.txt&"}) {
    SCOPED_TRACE(path);
    reply phone = post(path + "k=" + kKey, body, true);
    EXPECT_EQ(phone.status, 403);
    EXPECT_EQ(phone.body, "Forbidden\n");
    reply get = call(srv->port, "GET", path + "k=" + kKey);
    EXPECT_EQ(get.status, 403);
    EXPECT_EQ(get.body, "Forbidden\n");
    reply noKey = post(path, body);
    EXPECT_EQ(noKey.status, 403);
    EXPECT_NE(noKey.body.find("missing its key"), std::string::npos);
  }
  EXPECT_EQ(table().size(), 1u);
  EXPECT_EQ(pushSeq(), 1);
}

TEST_F(shareRoutesTest, unshareRemovesTheItemAndItsMarker) {
  std::string a = make("a.txt"), b = make("b.txt");
  markPush(addShared({a, b}));
  reply r = post("/api/unshare?k=" + kKey + "&name=a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::string ignored;
  EXPECT_FALSE(sharedLookup("a.txt", &ignored));
  EXPECT_EQ(pushOf("a.txt"), 0);
  EXPECT_EQ(pushOf("b.txt"), 2);
  EXPECT_EQ(slurp(file(".shared.json")), "{\n  \"b.txt\": \"" + b + "\"\n}");
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":2,"pushes":{"b.txt":2}})");
  EXPECT_TRUE(std::ifstream(a).good());  // the file itself is untouched

  for (const std::string q : {"&name=never", "&name=", ""}) {
    r = post("/api/unshare?k=" + kKey + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << q;
  }
  EXPECT_EQ(table().size(), 1u);
}

}  // namespace
