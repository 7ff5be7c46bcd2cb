// Folder walks and their cache, the folder manifest route, and the folder send state.
#include "testutil.h"
#include "program/routes.h"
#include "base/clock.h"

#include "base/globals.h"
#include "base/log.h"
#include "platform/files.h"
#include "stores/folder_summaries.h"
#include "http/reply.h"
#include "stores/shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

using stillClock::advance;

class foldersTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    setDeviceKey(kKey);
    resetSending();
    resetSharedTables();
    invalidateDirCache();
    stillClock::start();
  }
  void mk(const std::string& rel) { mkdir(file(rel).c_str(), 0755); }
  void put(const std::string& rel, const std::string& data, time_t mtime = 0) {
    spit(file(rel), data);
    if (mtime) {
      timespec t[2] = {{mtime, 0}, {mtime, 0}};
      utimensat(AT_FDCWD, file(rel).c_str(), t, 0);
    }
  }
  // Only regular files count: hidden entries, links and other specials are all left out.
  void buildMixedFolder() {
    mk("Trip");
    put("Trip/b.txt", "bb", 1600000000);
    put("Trip/B.txt", "B", 1500000000);
    mk("Trip/a");
    put("Trip/a/y", "yyyy", 1700000000);
    mk("Trip/a-c");
    put("Trip/a-c/x", "xxx", 1400000000);
    mk("Trip/.git");
    put("Trip/.git/config", "secret");
    put("Trip/.env", "KEY=1");
    mk("Trip/sub");
    mk("Trip/sub/.cache");
    put("Trip/sub/.cache/x", "cached");
    put("Trip/sub/z", "", 1300000000);
    put("outside.txt", "not in the folder");
    EXPECT_EQ(symlink(file("outside.txt").c_str(), file("Trip/link-to-file").c_str()), 0);
    EXPECT_EQ(symlink(file("Trip/a").c_str(), file("Trip/link-to-dir").c_str()), 0);
    mkfifo(file("Trip/pipe").c_str(), 0644);
  }
};

}  // namespace

TEST_F(foldersTest, walkListsRegularFilesInByteOrder) {
  buildMixedFolder();
  auto sum = summarize(file("Trip"));
  std::vector<std::pair<std::string, int64_t>> want = {
      {"B.txt", 1}, {"a-c/x", 3}, {"a/y", 4}, {"b.txt", 2}, {"sub/z", 0},
  };
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto const& f : sum->files) {
    got.emplace_back(f.rel, f.size);
    // a zip lays out its members from these without looking at each file again
    fileInfo info;
    ASSERT_EQ(statPath(file("Trip/" + f.rel), false, &info), pathState::exists);
    EXPECT_EQ(f.mtimeNs, info.mtimeNs) << f.rel;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(sum->count, 5);
  EXPECT_EQ(sum->size, 10);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(sum->mtime), 1700000000);

  // a root that is itself a link is not followed; an unreadable one gives nothing
  EXPECT_EQ(symlink(file("Trip").c_str(), file("TripLink").c_str()), 0);
  for (const char* root : {"TripLink", "missing"}) {
    auto s = summarize(file(root));
    EXPECT_EQ(s->count, 0) << root;
    EXPECT_TRUE(s->files.empty()) << root;
    EXPECT_EQ(s->mtime, std::chrono::system_clock::time_point{}) << root;
  }
}

// A watched tree's summary holds, without any time limit, until something visible anywhere in it
// moves; then the next ask walks again, but a tree that keeps changing at most once a second.
TEST_F(foldersTest, aWatchedSummaryHoldsUntilTheTreeChanges) {
  mk("Box");
  mk("Box/in");
  put("Box/one", "1");
  bool current = false;
  auto first = summarize(file("Box"), &current);
  EXPECT_TRUE(current);
  uint64_t version = summariesVersion();
  advance(std::chrono::minutes(1));
  EXPECT_EQ(summarize(file("Box")).get(), first.get()) << "no time limit while nothing moves";

  // changes to what the walk leaves out are not heard
  mk("Box/.cache");
  put("Box/.cache/x", "hidden");
  put("Box/in/.part", "partial");
  std::this_thread::sleep_for(kWatchDelivery);
  EXPECT_EQ(summarize(file("Box")).get(), first.get()) << "dot entries";
  EXPECT_EQ(summariesVersion(), version);

  struct step {
    const char* what;
    std::function<void()> change;
    int count;
    int64_t size;
  } steps[] = {
      {"a file in a subfolder", [&] { put("Box/in/two", "22"); }, 2, 3},
      {"a file grows", [&] { put("Box/one", "1111"); }, 2, 6},
      {"a new subfolder with a file", [&] { mk("Box/new"); put("Box/new/x", "x"); }, 3, 7},
      {"a file in that new subfolder", [&] { put("Box/new/y", "yy"); }, 4, 9},
      {"a file goes", [&] { unlink(file("Box/in/two").c_str()); }, 3, 7},
      {"a subfolder is renamed", [&] { rename(file("Box/new").c_str(), file("Box/.old").c_str()); }, 1, 4},
  };
  for (auto const& st : steps) {
    st.change();
    // a write may be heard in pieces: wait for the last of them
    ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [&] {
      advance(std::chrono::seconds(1));
      bool cur = false;
      auto s = summarize(file("Box"), &cur);
      return cur && s->count == st.count && s->size == st.size;
    })) << st.what;
    EXPECT_NE(summariesVersion(), version) << st.what;
    version = summariesVersion();
  }

  // heard at once, but a tree walked less than a second ago is not walked again yet
  invalidateDirCache();
  auto walked = summarize(file("Box"));
  version = summariesVersion();
  put("Box/one", "11");
  ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return summariesVersion() != version; }));
  current = true;
  EXPECT_EQ(summarize(file("Box"), &current).get(), walked.get());
  EXPECT_FALSE(current);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(summarize(file("Box"))->size, 2);

  // emptying the cache walks again even though nothing moved
  auto kept = summarize(file("Box"));
  invalidateDirCache();
  EXPECT_NE(summariesVersion(), version);
  EXPECT_NE(summarize(file("Box")).get(), kept.get());
  // the cache key is the text given: another spelling walks on its own
  EXPECT_NE(summarize(file("Box") + "/").get(), summarize(file("Box")).get());
}

// A tree with more folders than a watch is allowed is summed again every 5 s, never at every ask,
// and the log says which way each folder is followed.
TEST_F(foldersTest, aTreeTooLargeToWatchIsSummedAgainEvery5s) {
  ASSERT_TRUE(openLogs(dir));
  mk("Big");
  for (int i = 0; i < kMaxWatchedFolders; ++i) mk("Big/d" + std::to_string(i));  // with the root, one too many
  put("Big/d1/f", "x");
  bool current = true;
  EXPECT_EQ(summarize(file("Big"), &current)->count, 1);
  EXPECT_FALSE(current);
  put("Big/d2/g", "y");
  advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(summarize(file("Big"))->count, 1);
  advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(summarize(file("Big"))->count, 2);

  mk("Small");
  EXPECT_EQ(summarize(file("Small"), &current)->count, 0);
  EXPECT_TRUE(current);
  std::string log = slurp(file(".kivo.log"));
  EXPECT_NE(log.find("folder " + file("Big") + ": not watched (more than 1000 folders), summed again every 5 s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("folder " + file("Small") + ": watched for changes"), std::string::npos) << log;
  // said once, not at every walk
  advance(std::chrono::seconds(5));
  summarize(file("Big"));
  log = slurp(file(".kivo.log"));
  EXPECT_EQ(log.find("Big: not watched"), log.rfind("Big: not watched"));
}

TEST_F(foldersTest, manifestRoute) {
  buildMixedFolder();
  mk("Hidden only");
  put("Hidden only/.x", "x");
  put("plain.txt", "p");
  std::string shared = makeTempDir();
  mkdir((shared + "/Docs").c_str(), 0755);
  spit(shared + "/Docs/r&d <1>.txt", "12345");
  addShared({shared + "/Docs"});
  testServer srv(buildRoutes());
  struct {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"Trip",
       200,
       R"([{"rel":"B.txt","size":1},{"rel":"a-c/x","size":3},{"rel":"a/y","size":4},)"
       R"({"rel":"b.txt","size":2},{"rel":"sub/z","size":0}])"
       "\n"},
      {"Docs", 200, "[{\"rel\":\"r\\u0026d \\u003c1\\u003e.txt\",\"size\":5}]\n"},
      {"Hidden%20only", 200, "null\n"},
      {"", 404, "404 page not found\n"},
      {"Trip/a", 404, "404 page not found\n"},
      {"Trip%5Ca", 404, "404 page not found\n"},
      {".git", 404, "404 page not found\n"},
      {"plain.txt", 404, "404 page not found\n"},
      {"missing", 404, "404 page not found\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = call(srv.port, "GET", "/api/folder?k=" + kKey + "&name=" + c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.head("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(call(srv.port, "GET", "/api/folder?name=Trip").status, 403);
  removeTree(shared);
}

// A phone can fetch exactly what the manifests show: every listed member downloads, and no link
// below a folder leads anywhere, least of all out of it.
TEST_F(foldersTest, aPhoneFetchesExactlyWhatTheManifestShows) {
  buildMixedFolder();
  std::string out = makeTempDir();
  spit(out + "/secret.txt", "secret");
  mkdir((out + "/shf").c_str(), 0755);
  mkdir((out + "/shf/sub").c_str(), 0755);
  spit(out + "/shf/ok.txt", "ok");
  spit(out + "/shf/sub/in.txt", "in");
  EXPECT_EQ(symlink(out.c_str(), (out + "/shf/esc").c_str()), 0);
  EXPECT_EQ(symlink((out + "/secret.txt").c_str(), (out + "/shf/lnk.txt").c_str()), 0);
  EXPECT_EQ(symlink((out + "/shf").c_str(), (out + "/shl").c_str()), 0);  // shared as the user chose it
  EXPECT_EQ(symlink(out.c_str(), file("away").c_str()), 0);                // a data-folder entry leading out
  addShared({out + "/shf", out + "/shl"});
  testServer srv(buildRoutes());
  auto get = [&](const std::string& target) { return call(srv.port, "GET", target + (target.find('?') == std::string::npos ? "?" : "&") + "k=" + kKey); };

  const std::string shfManifest = R"([{"rel":"ok.txt","size":2},{"rel":"sub/in.txt","size":2}])" "\n";
  struct {
    std::string folder;
    std::string manifest;  // "" when there is none (404)
  } folders[] = {{"shf", shfManifest}, {"shl", shfManifest}, {"Trip", ""}, {"away", ""}};
  for (auto const& f : folders) {
    SCOPED_TRACE(f.folder);
    reply m = get("/api/folder?name=" + f.folder);
    if (f.manifest.empty() && f.folder != "Trip") {
      EXPECT_EQ(m.status, 404);
      continue;
    }
    ASSERT_EQ(m.status, 200);
    if (!f.manifest.empty()) {
      EXPECT_EQ(m.body, f.manifest);
    }
    for (auto& e : json::parse(m.body)) {
      reply r = get("/f/" + f.folder + "/" + e["rel"].get<std::string>());
      EXPECT_EQ(r.status, 200) << e["rel"];
      EXPECT_EQ(static_cast<int64_t>(r.body.size()), e["size"].get<int64_t>()) << e["rel"];
    }
  }
  for (const char* refused : {"/f/shf/esc/secret.txt", "/f/shf/lnk.txt", "/f/shl/esc/secret.txt",
                              "/f/Trip/link-to-file", "/f/Trip/link-to-dir/y", "/f/away/secret.txt",
                              "/f/away/shf/ok.txt"}) {
    SCOPED_TRACE(refused);
    reply r = get(refused);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  removeTree(out);
}

TEST_F(foldersTest, folderSendStateAggregatesMembers) {
  auto member = [](const std::string& path, int64_t size, int64_t wrote) {
    auto st = statFor(path, size, true);
    sendCounter(st, path)(wrote);
  };
  member("Trip/a.jpg", 600, 300);
  member("Trip/b.jpg", 400, 200);
  member("Tripod/c.jpg", 1000, 1000);  // another folder sharing the prefix text
  member("Trip", 1000, 900);           // not a member: no "/"
  EXPECT_EQ(folderSendState("Trip", 1000), (sendProgress{"sending", 50, 500}));

  // a member counts at most its own size, however often it was fetched
  member("Trip/b.jpg", 400, 900);
  EXPECT_EQ(folderSendState("Trip", 1000), (sendProgress{"sending", 70, 700}));
  member("Trip/a.jpg", 600, 600);
  EXPECT_EQ(folderSendState("Trip", 1000), (sendProgress{"sent", 100, 1000}));

  // "sent" lasts 30 minutes after the last member activity, "sending" only 4 s
  advance(std::chrono::seconds(1799));
  EXPECT_EQ(folderSendState("Trip", 1000).state, "sent");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(folderSendState("Trip", 1000), sendProgress{});

  member("Trip/a.jpg", 600, 599);
  EXPECT_EQ(folderSendState("Trip", 1000), (sendProgress{"sending", 59, 599}));
  advance(std::chrono::seconds(4));
  EXPECT_EQ(folderSendState("Trip", 1000), sendProgress{});
  EXPECT_EQ(folderSendState("Trip", 0), sendProgress{});
  EXPECT_EQ(folderSendState("Nothing", 1000), sendProgress{});
}

TEST_F(foldersTest, membersDownloadedThroughTheRouteMakeTheFolderSent) {
  mk("Trip");
  put("Trip/a.txt", "aaaa");
  mk("Trip/in");
  put("Trip/in/b.txt", "bbbbbb");
  handlerFn routes = buildRoutes();
  std::atomic<int> served{0};
  testServer srv([&](request& r, response& w) {
    routes(r, w);
    ++served;
  });
  // the serving thread counts its last piece right after the client has it
  auto fetch = [&](const std::string& path, const headerList& h) {
    int before = served;
    reply r = call(srv.port, "GET", "/f/" + path + "?k=" + kKey, "", h);
    waitUntil(std::chrono::seconds(5), [&] { return served != before; });
    return r;
  };
  auto total = summarize(file("Trip"))->size;
  EXPECT_EQ(fetch("Trip/a.txt", {}).body, "aaaa");
  EXPECT_EQ(fetch("Trip/in/b.txt", {{"Range", "bytes=0-2"}}).status, 206);
  EXPECT_EQ(folderSendState("Trip", total), (sendProgress{"sending", 70, 7}));
  fetch("Trip/in/b.txt", {{"Range", "bytes=3-"}});
  EXPECT_EQ(folderSendState("Trip", total), (sendProgress{"sent", 100, 10}));
}
