// The kept list answer against one built from nothing, after every kind of change the list can see.
#include "testutil.h"
#include "program/routes.h"

#include "base/clock.h"
#include "stores/folder_summaries.h"
#include "stores/hidden.h"
#include "api/list_answer.h"
#include "stores/push.h"
#include "stores/received.h"
#include "http/reply.h"
#include "stores/sending.h"
#include "stores/shared.h"
#include "stores/uploads.h"

#include <cstdio>
#include <filesystem>
#include <functional>

using namespace kivo;

namespace fs = std::filesystem;

namespace {

// Key the server is started with; every request below sends it as k.
const std::string kKey = "keptkey12345";

// The clocks the program reads during these tests: the test moves them by hand, so stalls and
// time-outs are reached without sleeping.
monoClock::time_point gMono;
wallClock::time_point gWall;
monoClock::time_point fakeMono() { return gMono; }
wallClock::time_point fakeWall() { return gWall; }

class listingTest : public routesServerTest {
 protected:
  listingTest() : routesServerTest(kKey) {}
  // The current time is taken as the starting point before the fake clocks are installed; from
  // then on time moves only through later().
  void prepare() override {
    elsewhere = makeTempDir();
    gMono = monoClock::now();
    gWall = wallClock::now();
    setMonoClock(fakeMono);
    setWallClock(fakeWall);
  }
  // The server's own teardown runs first, then the folder outside the data folder is removed.
  void TearDown() override {
    routesServerTest::TearDown();
    removeTree(elsewhere);
  }
  // A file with a modification time of its own, so that ties and order are the test's choice.
  void put(const std::string& path, const std::string& data, int64_t unixSeconds) {
    spit(path, data);
    // The seconds become a system-clock time, converted into the filesystem clock; equal seconds
    // give equal times, which is how the tie steps below are made.
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(wallClock::from_time_t(unixSeconds)));
  }
  // Both fake clocks move by the same amount, so monotonic and wall time never drift apart.
  void later(std::chrono::milliseconds d) {
    gMono += d;
    gWall += d;
  }
  // Starts an upload through /api/init and returns the id from its JSON reply, which chunk and
  // /api/done then use.
  std::string upload(const std::string& name, int64_t size) {
    reply r = call(srv->port, "POST", "/api/init?k=" + kKey + "&name=" + name + "&size=" + std::to_string(size));
    return json::parse(r.body)["id"];
  }
  // Sends data at byte offset off of upload id; the reply is not checked.
  void chunk(const std::string& id, int64_t off, const std::string& data) {
    call(srv->port, "PUT", "/api/chunk?k=" + kKey + "&id=" + id + "&off=" + std::to_string(off), data);
  }
  // Folder outside the data folder, for files and folders shared from elsewhere.
  std::string elsewhere;
};

}  // namespace

// Each step changes one thing; after each, both views must equal a fresh build byte for byte.
TEST_F(listingTest, keptAnswerEqualsAFreshBuildAfterEveryChange) {
  // The step "a link in the data folder" needs symbolic links, so without them the whole test is
  // skipped.
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  // Set by "an upload begins" and reused by the later upload steps: 250 of 1000 bytes, then twelve
  // quiet seconds that take the row out of the list, then the remaining 750.
  std::string upId;
  std::shared_ptr<sendStat> send;
  // A named change; the name goes into every failure message for that step.
  struct step {
    const char* what;
    std::function<void()> change;
  };
  // Steps run in order and each builds on the state the earlier ones left: "a file is renamed"
  // renames tie3.txt made two steps before, and the send steps count bytes on that renamed file.
  std::vector<step> steps = {
      {"nothing yet", [] {}},
      {"files arrive", [&] {
         put(file("a.txt"), "aaaa", 1700000300);
         put(file("b.txt"), "bb", 1700000200);
       }},
      {"files with equal times keep the folder's order",
       [&] {
         put(file("tie1.txt"), "1", 1700000100);
         put(file("tie2.txt"), "22", 1700000100);
         put(file("tie3.txt"), "333", 1700000100);
       }},
      {"a file is rewritten", [&] { put(file("b.txt"), "bigger now", 1700000400); }},
      {"a file is deleted", [&] { fs::remove(file("tie2.txt")); }},
      {"a file is renamed", [&] { fs::rename(file("tie3.txt"), file("renamed.txt")); }},
      {"a dot-file comes", [&] { spit(file(".x.part"), "p"); }},
      {"a folder with files", [&] {
         fs::create_directories(file("Album/day"));
         put(file("Album/day/1.jpg"), "one", 1700000050);
       }},
      {"a file inside the folder, seen once its watch tells",
       [&] {
         // The new file is only seen once the folder's watch reports it, so time moves one second
         // and the step waits up to five seconds for Album's summary to count both pictures.
         put(file("Album/day/2.jpg"), "two!", 1700000500);
         later(std::chrono::seconds(1));
         ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return summarize(file("Album"))->count == 2; }));
       }},
      {"received from a phone", [] { markReceived("a.txt"); }},
      {"hidden", [] { hide("b.txt"); }},
      {"unhidden", [] { unhide("b.txt"); }},
      {"pushed", [] { markPush({"tie1.txt"}); }},
      {"unpushed", [] { unmarkPush("tie1.txt"); }},
      {"shared from elsewhere, tied with data-folder files",
       [&] {
         // report.pdf gets the same time as tie1 to tie3, so the order of tied rows that mix
         // data-folder files and shared files is compared too.
         put(elsewhere + "/report.pdf", "pdf", 1700000100);
         // The names addShared returns are marked pushed at once.
         markPush(addShared({elsewhere + "/report.pdf"}));
       }},
      {"a shared file changes where nothing watches it", [&] { put(elsewhere + "/report.pdf", "longer pdf", 1700000600); }},
      {"a shared folder", [&] {
         fs::create_directories(elsewhere + "/Docs");
         put(elsewhere + "/Docs/x.txt", "x", 1700000010);
         addShared({elsewhere + "/Docs"});
       }},
      {"a link in the data folder", [&] {
         fs::create_directories(file("Store"));
         put(file("Store/target.bin"), "t", 1700000020);
         fs::create_symlink(file("Store/target.bin"), file("link.bin"));
       }},
      {"the link's target changes", [&] { put(file("Store/target.bin"), "target grew", 1700000700); }},
      {"a send begins", [&] {
         // A stat for renamed.txt of 3 bytes; this step and the next two that call countSent add 1
         // each, so the send reaches 3 of 3 at "the send ends".
         send = statFor("renamed.txt", 3, true);
         countSent(*send, 1);
       }},
      {"the send moves", [&] { countSent(*send, 1); }},
      {"the send stalls past its time", [&] { later(std::chrono::seconds(5)); }},
      {"the send ends", [&] { countSent(*send, 1); }},
      {"a send of a shared file", [&] { countSent(*statFor("report.pdf", 10, true), 4); }},
      {"a send inside a folder", [&] { countSent(*statFor("Album/day/1.jpg", 3, true), 3); }},
      {"a send is stopped", [&] {
         // Stops the renamed.txt send through the server, as a page would.
         call(srv->port, "POST", "/api/stop?k=" + kKey + "&name=renamed.txt");
       }},
      {"an upload begins", [&] { upId = upload("v.mp4", 1000); }},
      {"the upload moves", [&] { chunk(upId, 0, std::string(250, 'x')); }},
      {"a second passes", [&] { later(std::chrono::seconds(1)); }},
      {"the upload stalls out of the list", [&] { later(std::chrono::seconds(11)); }},
      {"the upload comes back", [&] { chunk(upId, 250, std::string(750, 'y')); }},
      {"the upload ends", [&] { call(srv->port, "POST", "/api/done?k=" + kKey + "&id=" + upId); }},
      {"unshared", [] { stopSharing("report.pdf"); }},
      {"a folder goes", [&] { fs::remove_all(file("Album")); }},
  };
  // After each change both views are checked: host true for the laptop, false for the phone.
  for (auto& s : steps) {
    s.change();
    for (bool host : {true, false}) {
      // The fresh build is made before the kept answer is asked for, so a kept answer that missed
      // the change shows as a mismatch.
      std::string fresh = buildListAnswer(host);
      EXPECT_EQ(*listAnswer(host), fresh) << s.what << (host ? " (laptop)" : " (phone)");
      // and asked again at once, still the same
      EXPECT_EQ(*listAnswer(host), fresh) << s.what << (host ? " (laptop, again)" : " (phone, again)");
    }
  }
  // the table did reach the rows it meant to
  std::string last = buildListAnswer(true);
  // Names are searched with their quotes, so only a whole JSON string matches; these rows come
  // from the data folder, a finished upload, a shared folder and a link.
  for (const char* name : {"\"a.txt\"", "\"renamed.txt\"", "\"v.mp4\"", "\"Docs\"", "\"link.bin\""})
    EXPECT_NE(last.find(name), std::string::npos) << name;
}

TEST_F(listingTest, nothingChangedSendsTheKeptBytes) {
  // Fifty files, each one second newer than the last, so their order is fixed.
  for (int i = 0; i < 50; ++i) {
    char name[24];  // room for any int: the compiler checks it at every level
    std::snprintf(name, sizeof name, "f%d.txt", i);
    put(file(name), "x", 1700000000 + i);
  }
  for (bool host : {true, false}) {
    auto first = listAnswer(host);
    // Equal pointers mean the second call handed back the same kept string instead of building a
    // new one.
    EXPECT_EQ(listAnswer(host).get(), first.get()) << "files only";
  }
  // rows that are looked at each time (a folder, a shared file) keep the bytes while they stay put
  fs::create_directory(file("Folder"));
  // A folder and a shared file are rows whose state is checked at every request, unlike plain
  // files.
  spit(file("Folder/in.txt"), "in");
  put(elsewhere + "/s.txt", "s", 1700000100);
  addShared({elsewhere + "/s.txt"});
  for (bool host : {true, false}) {
    auto first = listAnswer(host);
    EXPECT_EQ(listAnswer(host).get(), first.get()) << "with live rows";
    // Hiding a file is a change, so the next answer must be a new object without f3.txt.
    hide("f3.txt");
    auto after = listAnswer(host);
    EXPECT_NE(after.get(), first.get()) << "a change builds anew";
    EXPECT_EQ(after->find("\"f3.txt\""), std::string::npos);
    // f3.txt is unhidden again, so the phone round starts from the same state as the laptop round.
    unhide("f3.txt");
  }
}

// A shared folder's row is kept with the rest of the answer, and follows what happens inside the
// folder, below it and to the folder itself, plain and gzip alike.
TEST_F(listingTest, sharedFolderRowsFollowTheirFolders) {
  // Three hundred data-folder files make the answer large, with the Trip row among them.
  for (int i = 0; i < 300; ++i) put(file("IMG_" + std::to_string(i) + ".jpg"), "photo", 1700000000 + i);
  fs::create_directories(elsewhere + "/Trip/day 1");
  put(elsewhere + "/Trip/day 1/a.jpg", "aa", 1700000010);
  addShared({elsewhere + "/Trip"});
  const headerList gz = {{"Accept-Encoding", "gzip"}};
  // Fetches the list, gunzips the body only when the reply says gzip, and returns the Trip row or
  // a null json when there is none.
  auto row = [&](bool gzip) {
    reply r = call(srv->port, "GET", "/api/list?k=" + kKey, "", gzip ? gz : headerList{});
    std::string body = r.head("Content-Encoding") == "gzip" ? gunzipText(r.body) : r.body;
    for (auto const& it : json::parse(body))
      if (it["name"] == "Trip") return it;
    return json();
  };
  auto shows = [&](int count, int64_t size) {
    // each look lets a second pass, as between the page's polls
    return waitUntil(std::chrono::seconds(5), [&] {
      later(std::chrono::seconds(1));
      // One plain read and two gzip reads: the first sight of a changed answer comes back plain,
      // so only the second gzip read can check the kept compressed form; all three must agree.
      for (bool gzip : {false, true, true}) {
        json r = row(gzip);
        if (r.is_null() || r.value("count", 0) != count || r["size"] != size) return false;
      }
      return true;
    });
  };
  // Trip starts with a.jpg alone: one file of 2 bytes.
  ASSERT_TRUE(shows(1, 2));
  EXPECT_EQ(listAnswer(true).get(), listAnswer(true).get()) << "kept while nothing moves";
  put(elsewhere + "/Trip/b.jpg", "bbb", 1700000020);
  // b.jpg adds 3 bytes: 2 files, 5 bytes.
  EXPECT_TRUE(shows(2, 5)) << "a file added";
  fs::create_directories(elsewhere + "/Trip/day 2");
  put(elsewhere + "/Trip/day 2/c.jpg", "c", 1700000030);
  // c.jpg in a new subfolder adds 1 byte: 3 files, 6 bytes, so files in new subfolders are counted
  // too.
  EXPECT_TRUE(shows(3, 6)) << "a file in a new subfolder";
  fs::remove(elsewhere + "/Trip/day 1/a.jpg");
  // Removing a.jpg takes away 2 bytes: 2 files, 4 bytes.
  EXPECT_TRUE(shows(2, 4)) << "a file removed";
  // The phone view's kept answer must also equal a fresh build after these changes.
  EXPECT_EQ(*listAnswer(false), buildListAnswer(false));
  // Renaming the shared folder itself leaves the shared entry with nothing at its path; the row
  // must then vanish from the plain form and from the gzip form.
  fs::rename(elsewhere + "/Trip", elsewhere + "/Moved");
  EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] {
    later(std::chrono::seconds(1));
    return row(false).is_null() && row(true).is_null();
  })) << "the folder moved away";
}

TEST_F(listingTest, gzipFormIsTheSameAnswerAndFollowsEveryChange) {
  // Four hundred nearly identical rows give the compressor plenty to work with.
  for (int i = 0; i < 400; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    put(file(name), "photo", 1700000000 + i);
  }
  // The client offers several encodings; gzip is the only one expected back.
  const headerList gz = {{"Accept-Encoding", "gzip, deflate, br"}};
  for (bool phone : {false, true}) {
    std::string target = "/api/list?k=" + kKey;
    // the first sight of an answer goes plain: one that changes at every request is never compressed
    reply r = call(srv->port, "GET", target, "", gz, phone);
    EXPECT_FALSE(r.has("Content-Encoding"));
    // Vary is sent even on a plain reply, so caches keep the two forms apart.
    EXPECT_EQ(r.head("Vary"), "Accept-Encoding");
    std::string plain = r.body;
    // A phone request is compared with the non-host build, a laptop request with the host build.
    EXPECT_EQ(plain, buildListAnswer(!phone));
    for (int round = 0; round < 2; ++round) {
      r = call(srv->port, "GET", target, "", gz, phone);
      EXPECT_EQ(r.head("Content-Encoding"), "gzip");
      // The length header must count the compressed bytes, not the plain ones.
      EXPECT_EQ(r.head("Content-Length"), std::to_string(r.body.size()));
      // The compressed body must be under a quarter of the plain size.
      EXPECT_LT(r.body.size(), plain.size() / 4);
      EXPECT_TRUE(gunzipText(r.body) == plain);
    }
    // a client that does not take it gets the plain bytes
    for (const headerList& h : {headerList{}, headerList{{"Accept-Encoding", "gzip;q=0, *"}}}) {
      r = call(srv->port, "GET", target, "", h, phone);
      EXPECT_FALSE(r.has("Content-Encoding"));
      EXPECT_TRUE(r.body == plain);
    }
    // a change: the kept gzip is of the old answer and must not be sent again
    hide("IMG_0007.jpg");
    r = call(srv->port, "GET", target, "", gz, phone);
    EXPECT_FALSE(r.has("Content-Encoding"));
    EXPECT_EQ(r.body.find("IMG_0007.jpg"), std::string::npos);
    // The second request after the change finds the answer unchanged since the first and gets the
    // gzip of the new answer.
    r = call(srv->port, "GET", target, "", gz, phone);
    EXPECT_EQ(r.head("Content-Encoding"), "gzip");
    EXPECT_TRUE(gunzipText(r.body) == buildListAnswer(!phone));
    // Unhiding makes another change, so the next answer is plain again and includes IMG_0007.jpg.
    unhide("IMG_0007.jpg");
    r = call(srv->port, "GET", target, "", gz, phone);
    EXPECT_NE(r.body.find("IMG_0007.jpg"), std::string::npos);
  }
}
