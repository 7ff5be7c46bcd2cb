// Shared items and push markers: naming, their files, a restart and concurrent sharing.
#include "base/globals.h"
#include "stores/hidden.h"
#include "base/log.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/shared.h"
#include "testutil.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace kivo;

namespace {

using names = std::vector<std::string>;

// A name already in the data folder or in the table gets " (n)" before its last extension:
// archive.tar.gz becomes "archive.tar (1).gz", ".env" becomes " (1).env", and a folder gets
// "Photos (1)". The first x.txt is free; the second gets "x (1).txt".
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
  // Quotes, surrounding blanks, doubled slashes, "." and ".." parts and a trailing slash all reach
  // the same path, so each keeps "a.txt"; A.TXT is a different file and gets its own name.
  names got = addShared({"\"" + a + "\"", "  " + out + "//dir/./x/../a.txt/  ", "\"  " + a + " \"", a,
                         out + "/dir/A.TXT"});
  EXPECT_EQ(got, (names{"a.txt", "a.txt", "a.txt", "a.txt", "A.TXT"}));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"a.txt", a}, {"A.TXT", out + "/dir/A.TXT"}}));
}

TEST_F(sharedTest, unusablePathsAreLeftOutSilently) {
  std::string fifo = out + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string good = make("good.txt");
  // std::string("\0x", 2) keeps the NUL byte, which a plain literal would end at; good + "/more"
  // passes through a regular file.
  names got = addShared({"", "\"\"", "   ", out + "/missing.txt", fifo, good + std::string("\0x", 2),
                         "  \"" + good + "\"  ", good + "/more", good});
  EXPECT_EQ(got, names{"good.txt"});
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(sharedTest, relativePathsAreTakenFromTheCurrentFolder) {
  std::string a = make("sub/rel.txt");
  // Holds the current folder so it can be restored after the relative lookups.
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
  // a data-folder file cleared and then deleted, before the list read the folder again
  spit(file("film.mp4"), "f");
  spit(file("other"), "o");
  hide("film.mp4");
  hide("other");
  // film.mp4 stays hidden after its file is deleted; sharing a new film.mp4 must clear that mark
  // and leave other's mark alone.
  std::filesystem::remove(file("film.mp4"));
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
  // Even an empty share and an empty mark write their files.
  addShared({});
  EXPECT_EQ(slurp(file(".shared.json")), "{}");
  markPush({});
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":0,"pushes":{}})");

  std::string z = make("z.txt"), odd = make("a<b&c>.txt"), B = make("B.txt");
  names got = addShared({z, odd, B});
  markPush(got);
  // Unlike the compact push file, .shared.json is indented by two spaces; keys sort byte by byte,
  // so "B.txt" comes before the lowercase names.
  EXPECT_EQ(slurp(file(".shared.json")), "{\n  \"B.txt\": \"" + B + "\",\n  \"a\\u003cb\\u0026c\\u003e.txt\": \"" + out +
                                             "/a\\u003cb\\u0026c\\u003e.txt\",\n  \"z.txt\": \"" + z + "\"\n}");
  // Markers follow the order addShared returned: z.txt 1, the escaped name 2, B.txt 3.
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":3,"pushes":{"B.txt":3,"a\u003cb\u0026c\u003e.txt":2,"z.txt":1}})");
  for (const char* f : {".shared.json", ".push.json"}) {
    ASSERT_EQ(stat(file(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
}

TEST_F(sharedTest, markersFollowTheOneGrowingSequence) {
  // a gets 1, b gets 2 and a then 3; the sequence ends at 3.
  markPush({"a", "b", "a"});  // a name given twice keeps the later number
  EXPECT_EQ(pushOf("a"), 3);
  EXPECT_EQ(pushOf("b"), 2);
  // Unmarking leaves the sequence at 3, so the next marker is 4 and no number is handed out twice.
  unmarkPush("a");
  unmarkPush("never");
  EXPECT_EQ(pushOf("a"), 0);
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":3,"pushes":{"b":2}})");
  markPush({"a"});
  EXPECT_EQ(pushOf("a"), 4);
}

TEST_F(sharedTest, itemsAndMarkersSurviveARestart) {
  std::string a = make("a.txt"), photos = make("Photos/");
  // a.txt and Photos get 1 and 2; marking a.txt again gives it 3.
  markPush(addShared({a, photos}));
  markPush({"a.txt"});
  resetSharedTables();
  resetPush();
  std::string ignored;
  EXPECT_FALSE(sharedLookup("a.txt", &ignored));

  loadShared();
  loadPush();
  std::string p;
  // A folder shared as "Photos/" is looked up by its name without the slash.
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
    // 0 for a damaged file; otherwise the highest stored marker when "seq" lies below it.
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
    // A pushes entry for "a" is checked only where the whole push file must have been rejected.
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
    // Eight threads share the same six paths, all with the base name same.txt; each must get the
    // same six names.
    threads.emplace_back([&, t] {
      names mine = addShared(paths);
      markPush(mine);
      results[t] = mine;
    });
  }
  for (auto& th : threads) th.join();
  for (auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(table().size(), 6u);
  // Each of the 8 threads marks 6 names, giving 48 markers in one sequence.
  EXPECT_EQ(pushSeq(), 48);
}

// The routes through the real server.
}  // namespace
