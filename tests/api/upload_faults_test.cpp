// Uploads under hostile input and faults: the space budget on a small disk, uploads that send
// nothing, links that lead out of the data folder, and saves that fail at done.
#include "testutil.h"

#include "base/clock.h"
#include "base/globals.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "http/reply.h"
#include "stores/settings.h"
#include "stores/uploads.h"
#include "stores/upjournal.h"
#include "base/log.h"
#include "base/jsonfile.h"

#include <atomic>
#include <filesystem>
#include <thread>

using namespace kivo;

namespace fs = std::filesystem;

namespace {

const std::string kKey = "faultkey123";
constexpr int64_t kMiB = 1 << 20;

monoClock::time_point gFake;

class uploadFaultTest : public routesServerTest {
 protected:
  uploadFaultTest() : routesServerTest(kKey) {}
  void prepare() override { loadStats(); }
  reply req(bool phone, const std::string& method, const std::string& target, const std::string& body = "") {
    return call(srv->port, method, target + (target.find('?') == std::string::npos ? "?" : "&") + "k=" + kKey, body,
                {}, phone);
  }
  // The reply of an init; *id is the upload id when it was granted.
  reply init(bool phone, const std::string& params, std::string* id = nullptr) {
    reply r = req(phone, "POST", "/api/init?" + params);
    if (id) *id = r.status == 200 ? json::parse(r.body).value("id", "") : "";
    return r;
  }
  reply chunk(const std::string& id, int64_t off, const std::string& data, bool phone = false) {
    return req(phone, "PUT", "/api/chunk?id=" + id + "&off=" + std::to_string(off), data);
  }
  reply done(const std::string& id, bool phone = false) { return req(phone, "POST", "/api/done?id=" + id); }
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.size() > 5 && n.front() == '.' && n.ends_with(".part")) out.push_back(n);
    }
    return out;
  }
};

// The data folder on a tmpfs of its own, in a mount namespace private to this test's thread (and
// the server threads it starts afterwards), so that a full disk is real and harms nothing else.
class uploadSmallDiskTest : public uploadFaultTest {
 protected:
  virtual const char* options() const { return "size=64m"; }
  void prepare() override {
    std::string why;
    if (!mountSmallDisk(dir, options(), &why)) GTEST_SKIP() << why;
    mounted = true;
    uploadFaultTest::prepare();
  }
  void TearDown() override {
    srv.reset();
    if (mounted) unmountSmallDisk(dir);
    uploadFaultTest::TearDown();
  }
  int64_t freeBytes() const {
    int64_t free = 0, total = 0;
    diskSpace(dir, &free, &total);
    return free;
  }
  bool mounted = false;
};

class uploadFewInodesTest : public uploadSmallDiskTest {
 protected:
  const char* options() const override { return "size=64m,nr_inodes=64"; }
};

}  // namespace

// 64 MiB: the margin is 3.2 MiB, so the uploads may hold 60.8 MiB together and one phone 30.4 MiB.
TEST_F(uploadSmallDiskTest, reservationsStayWithinTheBudget) {
  SKIP_WITHOUT_PHONE_ADDR();
  gFake = monoClock::now();
  setMonoClock([] { return gFake; });
  enum op { initOp, abortFirst, finishSmall, idle };
  struct {
    const char* what;
    bool phone;
    op action;
    int64_t mib;
    int status;
  } steps[] = {
      {"a phone's first 20 MiB", true, initOp, 20, 200},
      {"a second 20 MiB would pass the phone's share", true, initOp, 20, 507},
      {"and a third", true, initOp, 20, 507},
      {"the laptop is bound by no share", false, initOp, 20, 200},
      {"22 MiB more would eat into the margin", false, initOp, 22, 507},
      {"the phone still gets what its share leaves", true, initOp, 8, 200},
      {"6 MiB more would pass the phone's share", true, initOp, 6, 507},
      {"an abort gives the space back at once", true, abortFirst, 0, 200},
      {"so the phone holds 20 MiB again", true, initOp, 20, 200},
      {"the 8 MiB upload sent and saved", true, finishSmall, 0, 200},
      {"its reservation is back in the phone's share", true, initOp, 6, 200},
      {"what a saved file uses counts as used", true, initOp, 1, 507},
      {"uploads that sent nothing for 10 minutes are dropped", true, idle, 0, 200},
      {"and the phone may reserve again", true, initOp, 25, 200},
  };
  std::string first, small;
  for (auto& s : steps) {
    int status = 0;
    std::string id;
    switch (s.action) {
      case initOp: {
        reply r = init(s.phone, "name=f&size=" + std::to_string(s.mib * kMiB), &id);
        status = r.status;
        if (r.status == 507) {
          EXPECT_EQ(r.body, "Not enough space on the laptop\n") << s.what;
        }
        if (first.empty()) first = id;
        if (s.mib == 8) small = id;
        break;
      }
      case abortFirst:
        status = req(s.phone, "GET", "/api/abort?id=" + first).status;
        break;
      case finishSmall:
        ASSERT_EQ(chunk(small, 0, std::string(8 * kMiB, 's'), s.phone).body, "ok");
        status = done(small, s.phone).status;
        break;
      case idle:
        gFake += std::chrono::minutes(10) + std::chrono::seconds(1);
        discardIdleUploads(gFake);
        status = 200;
        break;
    }
    EXPECT_EQ(status, s.status) << s.what;
    EXPECT_GE(freeBytes(), 64 * kMiB / 20) << s.what << ": the margin stays free";
  }
  EXPECT_EQ(partFiles().size(), 1u) << "the dropped uploads' partial files are gone";
}

// Drops on an injected clock: a partial file that received nothing goes after 10 minutes, one that
// made progress stays for 6 hours after its last chunk, so that its client can resume it.
TEST_F(uploadFaultTest, uploadsThatSendNothingAreDroppedSoon) {
  gFake = monoClock::now();
  setMonoClock([] { return gFake; });
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  struct {
    const char* what;
    int size;
    std::string sent;  // the one chunk sent right after init ("" sends an empty one, "-" none)
    seconds later;
    bool kept;
  } cases[] = {
      {"nothing sent, 9 minutes", 4, "-", minutes(9), true},
      {"nothing sent, just over 10 minutes", 4, "-", minutes(10) + seconds(1), false},
      {"only an empty chunk, just over 10 minutes", 4, "", minutes(10) + seconds(1), false},
      {"one byte, just under 6 hours", 4, "a", hours(6) - seconds(1), true},
      {"one byte, just over 6 hours", 4, "a", hours(6) + seconds(1), false},
      {"an empty file waiting for done, 9 minutes", 0, "-", minutes(9), true},
      {"an empty file never done, just over 10 minutes", 0, "-", minutes(10) + seconds(1), false},
  };
  for (auto& c : cases) {
    monoClock::time_point start = gFake;
    std::string id;
    ASSERT_EQ(init(false, "name=x&size=" + std::to_string(c.size), &id).status, 200) << c.what;
    if (c.sent != "-") {
      EXPECT_EQ(chunk(id, 0, c.sent).body, "ok") << c.what;
    }
    discardIdleUploads(start + c.later);
    EXPECT_EQ(partFiles().size(), c.kept ? 1u : 0u) << c.what;
    reply r = req(false, "GET", "/api/upstatus?id=" + id);
    EXPECT_EQ(r.status, c.kept ? 200 : 404) << c.what << ": " << r.body;
    req(false, "GET", "/api/abort?id=" + id);
  }
}

// A phone that starts thousands of empty uploads gets a few: they hold no open file, the rest are
// refused with 429, and the laptop and downloads go on working.
TEST_F(uploadFaultTest, emptyUploadsCannotRunTheProgramOutOfFiles) {
  SKIP_WITHOUT_PHONE_ADDR();
  spit(file("there.txt"), "still here");
  int before = handlesInProcess();
  int granted = 0, refused = 0, other = 0;
  for (int i = 0; i < 8500; ++i) {
    reply r = init(true, "name=e" + std::to_string(i) + "&size=0");
    if (r.status == 200) {
      ++granted;
    } else if (r.status == 429 && r.body == "Too many unfinished uploads\n") {
      ++refused;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(granted, static_cast<int>(kMaxUploadsPerClient));
  EXPECT_EQ(refused, 8500 - granted);
  EXPECT_EQ(other, 0);
  // each of the 32 would be one more if it held its file; a few connections may still be closing
  EXPECT_LE(handlesInProcess(), before + 16) << "the empty uploads hold no file open";

  std::string id;
  ASSERT_EQ(init(false, "name=laptop.txt&size=2", &id).status, 200) << "the laptop has room of its own";
  EXPECT_EQ(chunk(id, 0, "ok").body, "ok");
  EXPECT_EQ(done(id).status, 200);
  EXPECT_EQ(req(true, "GET", "/f/there.txt").body, "still here");

  // a phone that finishes (or abandons) what it started may start more
  reply r = init(true, "name=z&size=0", &id);
  EXPECT_EQ(r.status, 429);
  discardIdleUploads(monoClock::now() + std::chrono::minutes(11));
  EXPECT_EQ(init(true, "name=z&size=0", &id).status, 200) << "the empty uploads never done were dropped";
  EXPECT_EQ(done(id, true).status, 200);
}

// An upload that stalls for 10 minutes gives its space back but keeps its bytes; when its client
// comes back it claims the space again (507 while there is none) and finishes byte-exact.
TEST_F(uploadSmallDiskTest, aStalledUploadGivesItsSpaceBackUntilItResumes) {
  SKIP_WITHOUT_PHONE_ADDR();
  gFake = monoClock::now();
  setMonoClock([] { return gFake; });
  std::string stalled, other;
  ASSERT_EQ(init(true, "name=big.bin&size=" + std::to_string(30 * kMiB), &stalled).status, 200);
  std::string head(kMiB, 'h');
  ASSERT_EQ(chunk(stalled, 0, head, true).body, "ok");
  EXPECT_EQ(init(false, "name=l&size=" + std::to_string(40 * kMiB)).status, 507) << "the stalled upload holds it";

  gFake += std::chrono::minutes(9);
  discardIdleUploads(gFake);
  EXPECT_EQ(init(false, "name=l&size=" + std::to_string(40 * kMiB)).status, 507) << "9 minutes is not a stall";
  gFake += std::chrono::minutes(1) + std::chrono::seconds(1);
  discardIdleUploads(gFake);
  EXPECT_GE(freeBytes(), 60 * kMiB) << "the blocks past its bytes went back to the disk";
  ASSERT_EQ(init(false, "name=l&size=" + std::to_string(40 * kMiB), &other).status, 200);

  std::string tail(29 * kMiB, 't');
  // a short chunk: the refusal comes before its body is read
  reply r = chunk(stalled, kMiB, "t", true);
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.body, "Not enough space on the laptop\n");
  req(false, "GET", "/api/abort?id=" + other);
  EXPECT_EQ(chunk(stalled, kMiB, tail, true).body, "ok") << "resumed once there is room";
  ASSERT_EQ(done(stalled, true).status, 200);
  EXPECT_EQ(slurp(file("big.bin")), head + tail);
}

// A link in the data folder that leads out of it never carries an upload along.
TEST_F(uploadFaultTest, uploadFoldersStayInsideTheDataFolder) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  std::string outside = makeTempDir();
  fs::create_directory(file("real"));
  fs::create_directory_symlink(outside, file("out"));
  fs::create_directory_symlink("/nonexistent-kivo-target/deeper", file("dangling"));
  fs::create_directory_symlink(file("real"), file("in"));
  fs::create_directory_symlink("..", file("real/up"));
  const std::string refused = "folder leads outside the data folder\n";
  struct {
    const char* what;
    std::string dir;
    int status;
    std::string saved;  // the reply's name when saved
  } cases[] = {
      {"a link to a folder outside", "out", 403, ""},
      {"below a link to a folder outside", "out/sub", 403, ""},
      {"a link that points nowhere", "dangling", 403, ""},
      {"a link that stays inside", "in", 200, "in/a.txt"},
      {"a link inside back to the data folder", "real/up", 200, "real/up/a.txt"},
      {"a link inside back up, and out again", "real/up/out", 403, ""},
  };
  for (auto& c : cases) {
    std::string id;
    reply r = init(true, "name=a.txt&size=2&dir=" + c.dir, &id);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (r.status == 200) {
      chunk(id, 0, "hi");
      r = done(id);
    }
    EXPECT_EQ(r.body, c.status == 200 ? "{\"name\":\"" + c.saved + "\"}\n" : refused) << c.what;
    fs::remove(file("real/a.txt"));
    fs::remove(file("a.txt"));
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was written outside";
  EXPECT_FALSE(fs::exists("/nonexistent-kivo-target"));
  EXPECT_TRUE(partFiles().empty()) << "a refused init leaves no partial file";

  // A link put in place after init is found at done: nothing is written through it, and the
  // upload waits, whole, until the way is clear again.
  std::string id;
  ASSERT_EQ(init(true, "name=b.txt&size=2&dir=later/deep", &id).status, 200);
  chunk(id, 0, "ok");
  fs::create_directory_symlink(outside, file("later"));
  reply r = done(id);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refused);
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was created through the new link";
  fs::remove(file("later"));
  EXPECT_EQ(done(id).body, "{\"name\":\"later/deep/b.txt\"}\n");
  EXPECT_EQ(slurp(file("later/deep/b.txt")), "ok");
  EXPECT_FALSE(fs::is_symlink(file("later")));
  removeTree(outside);
}

// The data folder itself may be a link: it is the user's choice, and uploads go where it leads.
TEST_F(uploadFaultTest, aDataFolderThatIsALinkIsUsedAsChosen) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  std::string holder = makeTempDir();
  fs::create_directory_symlink(dir, holder + "/data");
  gDataDir = holder + "/data";
  std::string id;
  ASSERT_EQ(init(false, "name=c.txt&size=1&dir=sub", &id).status, 200);
  chunk(id, 0, "c");
  EXPECT_EQ(done(id).body, "{\"name\":\"sub/c.txt\"}\n");
  EXPECT_EQ(slurp(file("sub/c.txt")), "c");
  gDataDir = dir;
  removeTree(holder);
}

// A save that fails at done keeps the upload and its bytes; done asked again once the cause is
// gone saves it whole.
TEST_F(uploadFaultTest, aFileWhereTheFolderShouldBeDelaysTheSave) {
  spit(file("Photos"), "not a folder");
  std::string id;
  ASSERT_EQ(init(false, "name=p.jpg&size=4&dir=Photos/Trip", &id).status, 200);
  chunk(id, 0, "jpeg");
  reply r = done(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "can't save file\n");
  EXPECT_EQ(slurp(file("." + id + ".part")), "jpeg") << "the partial file is intact";
  EXPECT_EQ(req(false, "GET", "/api/upstatus?id=" + id).body, "{\"have\":[0]}\n") << "the upload is still known";
  fs::remove(file("Photos"));
  EXPECT_EQ(done(id).body, "{\"name\":\"Photos/Trip/p.jpg\"}\n");
  EXPECT_EQ(slurp(file("Photos/Trip/p.jpg")), "jpeg");
  EXPECT_TRUE(partFiles().empty());
}

TEST_F(uploadFewInodesTest, aFullDiskAtDoneDelaysTheSave) {
  SKIP_WITHOUT_PHONE_ADDR();
  std::string id;
  ASSERT_EQ(init(true, "name=v.mp4&size=5&dir=Videos", &id).status, 200);
  ASSERT_EQ(chunk(id, 0, "video", true).body, "ok");
  // Every inode taken: the folder cannot be created.
  std::vector<std::string> fillers;
  for (int i = 0; i < 1000; ++i) {
    std::string f = file("fill" + std::to_string(i));
    osFile fd = createFile(f);
    if (fd == kNoFile) break;
    closeFile(fd);
    fillers.push_back(f);
  }
  ASSERT_LT(fillers.size(), 1000u);
  reply r = done(id, true);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "can't save file\n");
  EXPECT_EQ(slurp(file("." + id + ".part")), "video");
  for (auto& f : fillers) removeFile(f);
  EXPECT_EQ(done(id, true).body, "{\"name\":\"Videos/v.mp4\"}\n");
  EXPECT_EQ(slurp(file("Videos/v.mp4")), "video");
  EXPECT_EQ(getStats().fromPhoneFiles, 1) << "the failed attempt counted nothing";
}

// A client whose answer to done was lost asks again, alone or several times at once: each hears
// what the save said, and the file is saved and counted once.
TEST_F(uploadFaultTest, aRepeatedDoneAnswersAsTheFirst) {
  SKIP_WITHOUT_PHONE_ADDR();
  std::string id;
  ASSERT_EQ(init(true, "name=r.txt&size=3", &id).status, 200);
  chunk(id, 0, "abc", true);
  const int n = 8;
  std::vector<std::string> answers(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { answers[i] = done(id, true).body; });
  for (auto& t : ts) t.join();
  for (auto& a : answers) EXPECT_EQ(a, "{\"name\":\"r.txt\"}\n");
  EXPECT_EQ(done(id, true).body, "{\"name\":\"r.txt\"}\n") << "asked again later";
  EXPECT_FALSE(fs::exists(file("r (1).txt")));
  EXPECT_EQ(getStats().fromPhoneFiles, 1);
  EXPECT_EQ(done("0123456789abcdef", true).body, "unknown upload\n");
  reply r = req(true, "GET", "/api/abort?id=" + id);
  EXPECT_EQ(slurp(file("r.txt")), "abc") << "an abort after the save deletes nothing";
}

namespace {

// A journal naming one upload of size bytes whose first arrived bytes are there, last active ago
// before now, and its partial file of length bytes.
void leftByEarlierRun(const std::string& dir, const std::string& id, int64_t size, int64_t arrived, int64_t length,
                      std::chrono::seconds ago) {
  journalEntry e;
  e.id = id;
  e.name = id + ".bin";
  e.size = size;
  e.client = "192.0.2.10";
  e.spans = {{0, arrived}};
  e.chunks = {{0, arrived}};
  e.last = wallSeconds() - ago.count();
  std::string text = slurp(dir + "/.uploads.json");
  std::vector<std::string> complaints;
  std::vector<journalEntry> all = text.empty() ? std::vector<journalEntry>{} : parseJournal(text, &complaints);
  all.push_back(e);
  spit(dir + "/.uploads.json", encodeJournal(all));
  osFile f = createFile(dir + "/." + id + ".part");
  ASSERT_NE(f, kNoFile);
  ASSERT_TRUE(setLength(f, length));
  closeFile(f);
}

}  // namespace

// An upload kept at start whose phone never comes back is dropped as one that went quiet in this
// run: after 6 hours of quiet counted from its last chunk before the restart, and it gives its
// space back after 10 minutes.
TEST_F(uploadFaultTest, aRestoredUploadThatIsNeverResumedIsDroppedByTheUsualRules) {
  gFake = monoClock::now();
  setMonoClock([] { return gFake; });
  const std::string old = "00000000000000a1", recent = "00000000000000b2";
  leftByEarlierRun(dir, old, 1000, 600, 1000, std::chrono::hours(7));
  leftByEarlierRun(dir, recent, 1000, 600, 1000, std::chrono::hours(5) + std::chrono::minutes(50));
  cleanupParts();
  EXPECT_EQ(req(false, "GET", "/api/upstatus?id=" + recent).body, "{\"have\":[0]}\n");

  discardIdleUploads(gFake);
  EXPECT_EQ(req(false, "GET", "/api/upstatus?id=" + old).status, 404) << "quiet for over 6 hours already";
  EXPECT_FALSE(fs::exists(file("." + old + ".part")));
  EXPECT_EQ(fs::file_size(file("." + recent + ".part")), 600u) << "quiet for long, its blocks past its bytes go";

  gFake += std::chrono::minutes(9);
  discardIdleUploads(gFake);
  EXPECT_EQ(req(false, "GET", "/api/upstatus?id=" + recent).status, 200) << "5 h 59 min of quiet";
  gFake += std::chrono::minutes(2);
  discardIdleUploads(gFake);
  EXPECT_EQ(req(false, "GET", "/api/upstatus?id=" + recent).status, 404);
  EXPECT_EQ(partFiles(), std::vector<std::string>{});
  EXPECT_TRUE(waitUntil(std::chrono::seconds(10), [&] {
    json j = json::parse(slurp(file(".uploads.json")), nullptr, false);
    return j.is_object() && j["uploads"].empty();
  })) << slurp(file(".uploads.json"));
}

// An upload kept at start takes its place in the space budget: one that no longer fits is dropped,
// and one that was parked claims its space again only when its phone comes back.
TEST_F(uploadSmallDiskTest, aRestoredUploadIsKeptOnlyWithinTheBudget) {
  ASSERT_TRUE(openLogs(dir));
  const std::string big = "00000000000000c3", parked = "00000000000000d4";
  leftByEarlierRun(dir, big, 40 * kMiB, kMiB, 40 * kMiB, std::chrono::minutes(1));
  // the disk filled up meanwhile: less than the margin is free
  spit(file("filler.bin"), std::string(22 * kMiB, 'f'));
  cleanupParts();
  EXPECT_EQ(req(false, "GET", "/api/upstatus?id=" + big).status, 404);
  EXPECT_FALSE(fs::exists(file("." + big + ".part")));
  EXPECT_NE(slurp(file(".kivo.log")).find("upload " + big + " of " + big + ".bin dropped: not enough space on the laptop"),
            std::string::npos)
      << slurp(file(".kivo.log"));

  fs::remove(file("filler.bin"));
  resetUploads();
  resetJournal();
  spit(file(".uploads.json"), "");
  leftByEarlierRun(dir, parked, 30 * kMiB, kMiB, kMiB, std::chrono::minutes(1));
  cleanupParts();
  EXPECT_EQ(fs::file_size(file("." + parked + ".part")), static_cast<uintmax_t>(kMiB)) << "still parked";
  std::string other;
  ASSERT_EQ(init(false, "name=l&size=" + std::to_string(40 * kMiB), &other).status, 200) << "a parked upload holds nothing";
  EXPECT_EQ(chunk(parked, kMiB, "t", true).status, 507) << "and has to wait for room when its phone is back";
  req(false, "GET", "/api/abort?id=" + other);
  EXPECT_EQ(chunk(parked, kMiB, "t", true).body, "ok");
}
