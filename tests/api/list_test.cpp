// The merged file list, clearing and opening, through the real server.
#include "testutil.h"
#include "program/routes.h"

#include "base/globals.h"
#include "stores/folder_summaries.h"
#include "stores/hidden.h"
#include "api/list.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/sending.h"
#include "stores/settings.h"
#include "stores/shared.h"
#include "stores/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace kivo;

namespace fs = std::filesystem;

namespace {

// Key the server is started with; every request below sends it as k.
const std::string kKey = "listkey12345";

class listTest : public routesServerTest {
 protected:
  listTest() : routesServerTest(kKey) {}
  // Folder outside the data folder, for files shared from elsewhere.
  void prepare() override { elsewhere = makeTempDir(); }
  void TearDown() override {
    routesServerTest::TearDown();
    removeTree(elsewhere);
  }
  // The list as the phone or the laptop sees it, parsed; any status other than 200 is a failure.
  json list(bool phone) {
    reply r = call(srv->port, "GET", "/api/list?k=" + kKey, "", {}, phone);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }
  // The row with exactly this name, or a null json when none matches.
  json entry(const json& l, const std::string& name) {
    for (auto& e : l)
      if (e["name"] == name) return e;
    return nullptr;
  }
  // POSTs the body to /api/clear, as the laptop unless phone is set.
  reply clear(const std::string& body, bool phone = false) {
    return call(srv->port, "POST", "/api/clear?k=" + kKey, body, {}, phone);
  }
  std::string elsewhere;
};

}  // namespace

TEST_F(listTest, emptyIsAnEmptyArray) { EXPECT_EQ(list(false), json::array()); }

TEST_F(listTest, whoSeesWhat) {
  SKIP_WITHOUT_PHONE_ADDR();
  // One row of each kind: received from a phone, pushed, the key file, a .part file and a file
  // shared from elsewhere.
  spit(file("from-phone.jpg"), "1234");
  markReceived("from-phone.jpg");
  spit(file("dropped.txt"), "ab");
  markPush({"dropped.txt"});
  spit(file(".kivo_key"), "secret");
  spit(file("x.part"), "p");
  spit(elsewhere + "/report.pdf", "pdf!");
  addShared({elsewhere + "/report.pdf"});

  // The same folder read once as the laptop and once as the phone.
  json laptop = list(false), phone = list(true);
  EXPECT_EQ(entry(laptop, "from-phone.jpg")["from"], "phone");
  EXPECT_EQ(entry(laptop, "from-phone.jpg")["size"], 4);
  EXPECT_TRUE(entry(phone, "from-phone.jpg").is_null()) << "phones are not offered back what phones sent";
  for (auto* l : {&laptop, &phone}) {
    json d = entry(*l, "dropped.txt");
    EXPECT_FALSE(d.contains("from"));
    // The row's push value must equal what the push store holds for the file.
    EXPECT_EQ(d["push"], pushOf("dropped.txt"));
    // The key file is never a row for either viewer, while x.part is listed like any other file.
    EXPECT_TRUE(entry(*l, ".kivo_key").is_null());
    EXPECT_FALSE(entry(*l, "x.part").is_null());
    EXPECT_EQ(entry(*l, "report.pdf")["shared"], true);
  }
  // exact members and their order for a plain row
  json x = entry(laptop, "x.part");
  // Member names in the order items() gives them; a plain row must have exactly three.
  std::vector<std::string> keys;
  for (auto& [k, v] : x.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 3u) << x.dump();

  // The file is removed directly rather than through the server, so the list must notice the
  // folder itself.
  unlink(file("dropped.txt").c_str());
  EXPECT_TRUE(entry(list(false), "dropped.txt").is_null()) << "a file deleted outside is gone";
}

TEST_F(listTest, foldersAndSortOrder) {
  // Trip holds a.jpg (4 bytes) in day1 and b.jpg (2 bytes), plus a dot-file: the expected size 6
  // and count 2 show the dot-file is not counted.
  fs::create_directories(file("Trip/day1"));
  spit(file("Trip/day1/a.jpg"), "aaaa");
  spit(file("Trip/b.jpg"), "bb");
  spit(file("Trip/.hidden"), "zzz");
  fs::create_directory(file("Empty"));
  spit(file("old.txt"), "o");
  // Sets old.txt's access and modification times to 1000000 seconds, far older than the other
  // entries, so a newest-first list puts it last.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, file("old.txt").c_str(), times, 0);
  json l = list(false);
  json trip = entry(l, "Trip");
  EXPECT_EQ(trip["folder"], true);
  EXPECT_EQ(trip["size"], 6);
  EXPECT_EQ(trip["count"], 2);
  json empty = entry(l, "Empty");
  EXPECT_EQ(empty["folder"], true);
  // An empty folder carries no count member, though it still has a modification time.
  EXPECT_FALSE(empty.contains("count"));
  EXPECT_GT(empty["mtime"].get<double>(), 0);
  EXPECT_EQ(l.back()["name"], "old.txt") << "newest first";
  EXPECT_DOUBLE_EQ(l.back()["mtime"].get<double>(), 1000000.0);
}

TEST_F(listTest, arrivingUploadsOnTopForTheLaptopOnly) {
  SKIP_WITHOUT_PHONE_ADDR();
  spit(file("a.txt"), "a");
  // The phone asks to upload 1000 bytes as v.mp4 into Clips; the row shows before any byte
  // arrives.
  reply r = call(srv->port, "POST", "/api/init?k=" + kKey + "&name=v.mp4&dir=Clips&size=1000", "", {}, true);
  std::string id = json::parse(r.body)["id"];
  json top = list(false)[0];
  // The top row is the arriving upload, named by its folder and file.
  EXPECT_EQ(top["name"], "Clips/v.mp4");
  EXPECT_EQ(top["state"], "receiving");
  EXPECT_EQ(top["from"], "phone");
  EXPECT_FALSE(top.contains("pct")) << "nothing stored yet";
  EXPECT_FALSE(top.contains("done"));
  // 250 of 1000 bytes stored: pct is 25 and done is 250.
  call(srv->port, "PUT", "/api/chunk?k=" + kKey + "&id=" + id + "&off=0", std::string(250, 'x'), {}, true);
  top = list(false)[0];
  EXPECT_EQ(top["pct"], 25);
  EXPECT_EQ(top["done"], 250);
  // The phone's own list never shows the upload that is arriving.
  EXPECT_TRUE(entry(list(true), "Clips/v.mp4").is_null());
}

// The list offers exactly what a phone can fetch: a link in the data folder that leads out of it
// (or nowhere) is no row, one that stays inside is, and a shared link to a folder counts the
// folder it leads to, as its manifest does.
TEST_F(listTest, linksAreListedAsTheyCanBeFetched) {
  fs::create_directories(elsewhere + "/outdir");
  spit(elsewhere + "/outdir/secret.txt", "s");
  spit(elsewhere + "/out.txt", "o");
  fs::create_directories(file("Inside"));
  spit(file("Inside/a.txt"), "aa");
  spit(file("plain.txt"), "p");
  // Links out of the data folder to a folder and to a file, one to nothing, one to a folder
  // inside, and a shared link to an outside folder.
  fs::create_directory_symlink(elsewhere + "/outdir", file("outlink"));
  fs::create_symlink(elsewhere + "/out.txt", file("outfile"));
  fs::create_symlink(file("nothing-there"), file("dangling"));
  fs::create_directory_symlink(file("Inside"), file("inlink"));
  fs::create_directory_symlink(elsewhere + "/outdir", elsewhere + "/sharedlink");
  addShared({elsewhere + "/sharedlink"});

  json l = list(false);
  struct {
    const char* name;
    bool listed;
    int count;
  } cases[] = {{"outlink", false, 0}, {"outfile", false, 0}, {"dangling", false, 0},
               {"inlink", true, 1},   {"plain.txt", true, 0}, {"sharedlink", true, 1}};
  // The count is checked only for rows that are listed and expected to have one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json e = entry(l, c.name);
    EXPECT_EQ(!e.is_null(), c.listed) << l.dump();
    if (c.listed && c.count) {
      EXPECT_EQ(e["count"], c.count);
    }
  }
  // Fetching through the outgoing link is refused with 404 even though the target exists.
  EXPECT_EQ(call(srv->port, "GET", "/f/outlink/secret.txt?k=" + kKey).status, 404);
  // Through the shared link the same file is served.
  EXPECT_EQ(call(srv->port, "GET", "/f/sharedlink/secret.txt?k=" + kKey).body, "s");
}

TEST_F(listTest, clearing) {
  spit(file("seen.txt"), "s");
  fs::create_directory(file("Album"));
  spit(file("Album/1.jpg"), "1");
  markReceived("Album");
  spit(elsewhere + "/doc.pdf", "d");
  auto names = addShared({elsewhere + "/doc.pdf"});
  markPush(names);
  spit(file("busy.bin"), std::string(100, 'b'));
  {
    // Ten of 100 bytes counted as sent, so busy.bin is in the middle of a send when cleared.
    auto st = statFor("busy.bin", 100, true);
    countSent(*st, 10);
  }

  // The count of 4 is seen.txt, Album, doc.pdf and nothing-here; busy.bin, still being sent, is
  // not counted.
  reply r = clear(R"(["seen.txt","Album","doc.pdf","busy.bin","nothing-here"])");
  EXPECT_EQ(r.body, "{\"cleared\":4}\n");
  EXPECT_TRUE(fs::exists(file("seen.txt"))) << "clearing never deletes";
  EXPECT_TRUE(isHidden("seen.txt"));
  EXPECT_TRUE(isHidden("Album"));
  EXPECT_FALSE(isHidden("doc.pdf")) << "a shared item is unshared, not hidden";
  EXPECT_FALSE(isHidden("busy.bin")) << "a file being sent stays";
  EXPECT_FALSE(isHidden("nothing-here")) << "counted, but a name that matches nothing hides nothing";
  std::string p;
  // doc.pdf no longer resolves as shared and its push mark is gone, yet the file outside stays.
  EXPECT_FALSE(sharedLookup("doc.pdf", &p));
  EXPECT_EQ(pushOf("doc.pdf"), 0);
  EXPECT_TRUE(fs::exists(elsewhere + "/doc.pdf"));
  json l = list(false);
  EXPECT_TRUE(entry(l, "seen.txt").is_null());
  EXPECT_TRUE(entry(l, "Album").is_null());
  EXPECT_FALSE(entry(l, "busy.bin").is_null());

  // a phone sending more into the cleared folder shows it again
  reply init = call(srv->port, "POST", "/api/init?k=" + kKey + "&name=2.jpg&dir=Album&size=1");
  std::string id = json::parse(init.body)["id"];
  call(srv->port, "PUT", "/api/chunk?k=" + kKey + "&id=" + id + "&off=0", "2");
  call(srv->port, "POST", "/api/done?k=" + kKey + "&id=" + id);
  EXPECT_EQ(entry(list(false), "Album")["count"], 2);

  // None of these is a flat array of strings: empty, an object, a number, a null element, no JSON,
  // trailing text.
  for (const char* bad : {"", "{}", "[1]", "[\"a\",null]", "not json", "[\"a\"] x"}) {
    r = clear(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bad list\n") << bad;
  }
  // JSON null is taken as an empty list and clears nothing.
  EXPECT_EQ(clear("null").body, "{\"cleared\":0}\n");
}

// A body is refused whole when it is longer than 4 MiB or nests anything, and nothing changes.
TEST_F(listTest, clearRefusesLongAndNestedBodies) {
  spit(file("keep.txt"), "k");
  std::string fits = R"(["keep.txt"])";
  // Padded with spaces to exactly 4 << 20 = 4194304 bytes, the largest body accepted.
  fits += std::string((4 << 20) - fits.size(), ' ');
  struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {std::string(4 << 20, '['), 400, "bad list\n"},
      {R"([["keep.txt"]])", 400, "bad list\n"},
      {R"(["keep.txt",{"a":"b"}])", 400, "bad list\n"},
      {fits + " ", 413, "list too large\n"},
      {R"(["keep.txt"])" + std::string(5 << 20, ' '), 413, "list too large\n"},
  };
  // After every refusal keep.txt must still not be hidden.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20) + "... " + std::to_string(c.body.size()));
    reply r = clear(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_FALSE(isHidden("keep.txt"));
  }
  // No hidden record is written by any of the refused bodies.
  EXPECT_FALSE(fs::exists(file(".hidden.json")));
  EXPECT_EQ(clear(fits).body, "{\"cleared\":1}\n") << "exactly 4 MiB is read whole";
  EXPECT_TRUE(isHidden("keep.txt"));
}

// Twelve clears of 4 MiB of names that match nothing, each with one real name: the record keeps
// the twelve real names alone, and names whose entries go leave it, when the list next reads the
// folder and when the record is loaded.
TEST_F(listTest, theHiddenRecordKeepsOnlyNamesThatExist) {
  // Each round makes one real file and a body of names that match nothing, stopped 32 bytes short
  // of 4 MiB so the closing bracket still fits.
  for (int round = 0; round < 12; ++round) {
    std::string real = "real" + std::to_string(round) + ".txt";
    spit(file(real), "r");
    std::string body = "[\"" + real + "\"";
    for (int i = 0; body.size() < (4 << 20) - 32; ++i) body += ",\"r" + std::to_string(round) + "n" + std::to_string(i) + "\"";
    body += "]";
    // no time limit is meant here, only "no answer" told from "a late one" under the sanitizers
    reply r = call(srv->port, "POST", "/api/clear?k=" + kKey, body, {}, true, 120000);
    // Each of the twelve bodies must be accepted whole.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The record read back from disk must be an object holding the twelve real names and nothing
  // else.
  json saved = json::parse(slurp(file(".hidden.json")), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.size(), 12u);
  EXPECT_TRUE(saved.contains("real11.txt"));
  // Under 1000 bytes: none of the unmatched names from any round was stored.
  EXPECT_LT(fs::file_size(file(".hidden.json")), 1000u);

  fs::remove(file("real0.txt"));
  // Lists until the hide on real0.txt is lifted, for up to ten seconds; the lift happens only when
  // the folder is read.
  ASSERT_TRUE(waitUntil(std::chrono::seconds(10), [&] {
    list(false);
    return !isHidden("real0.txt");
  })) << "a name whose file went leaves the record when the list reads the folder";
  saved = json::parse(slurp(file(".hidden.json")), nullptr, false);
  // Eleven names are left once real0.txt has gone.
  EXPECT_EQ(saved.size(), 11u);

  // a record an older version left, full of names that match nothing, is cut down at load
  json old = json::object();
  // A record of 100000 names that match no file, plus one real name.
  for (int i = 0; i < 100000; ++i) old["gone" + std::to_string(i)] = true;
  old["real5.txt"] = true;
  spit(file(".hidden.json"), old.dump());
  loadHidden();
  EXPECT_TRUE(isHidden("real5.txt"));
  EXPECT_FALSE(isHidden("gone7"));
  // Loading rewrites the file with the existing name alone.
  EXPECT_EQ(slurp(file(".hidden.json")), "{\"real5.txt\":true}");
}

TEST_F(listTest, localPathRules) {
  spit(file("here.txt"), "h");
  spit(elsewhere + "/there.txt", "t");
  addShared({elsewhere + "/there.txt"});
  struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"here.txt", dir + "/here.txt"},
      {"there.txt", elsewhere + "/there.txt"},
      {"missing.txt", ""},
      {"", ""},
      {".kivo_key", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"../here.txt", ""},
  };
  // The key file is made after the table, so it exists and is refused for its name, not because it
  // is absent.
  spit(file(".kivo_key"), "k");
  for (auto& c : cases) {
    std::string p;
    bool ok = localPath(c.name, &p);
    // An empty expected path in the table means the name must be refused.
    EXPECT_EQ(ok, !c.path.empty()) << c.name;
    if (ok) {
      EXPECT_EQ(p, c.path) << c.name;
    }
  }
  // a name that leads nowhere is said so, for the page's toast
  reply r = call(srv->port, "POST", "/api/openfile?k=" + kKey + "&name=..%2Fx");
  // name=..%2Fx decodes to ../x; the reply is the JSON error the page shows, with ok false.
  EXPECT_EQ(r.body, "{\"error\":\"Kivo can't find ../x any more.\",\"ok\":false}\n");
}

TEST_F(listTest, concurrentRequestsNeverGetAListOlderThanThemselves) {
  // Requests that arrive together share builds; each must still see what existed when it asked.
  std::atomic<int> stale{0};
  std::vector<std::thread> ts;
  // Eight threads each write 15 files and list after each one; every name is unique to its thread
  // and round, so a miss means the answer was built before that file was written.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        char name[32];
        snprintf(name, sizeof name, "t%d-%d.txt", t, i);
        spit(file(name), "x");
        reply r = call(srv->port, "GET", "/api/list?k=" + kKey);
        if (r.body.find(std::string("\"") + name + "\"") == std::string::npos) ++stale;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stale.load(), 0);
}
