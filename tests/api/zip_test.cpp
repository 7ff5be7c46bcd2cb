// Folders and selections as one zip: the bytes read back by other programs' zip readers, ranges
// and resumption, selections, the laptop's progress and Stop.
#include "sendroutes.h"
#include "program/routes.h"

#include "api/zip_ahead.h"
#include "api/zip_crc.h"
#include "api/zip_layout.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "stores/crcs.h"
#include "stores/folder_summaries.h"
#include "stores/push.h"
#include "stores/sending.h"
#include "stores/settings.h"
#include "stores/shared.h"
#include "stores/load.h"
#include "stores/zip_selections.h"
#include "base/clock.h"
#include "base/jsonfile.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

std::string pattern(size_t n, unsigned seed) { return seededBytes(n, seed); }

bool haveTool(const char* name) { return runCommand("command -v " + std::string(name) + " >/dev/null") == 0; }

// Reads a zip with Python's zipfile: every member's bytes (its CRC checked at its end) against
// the file under root of the same name less the prefix, and the names against the expected ones
// (one a line in a file). Prints "ok" or what differs. A member over 1 GiB is read through for
// its CRC alone (the server took that CRC from the file itself, so a wrong byte cannot match it),
// which halves the time a sparse giant costs.
const char* kZipCheck = R"PY(
import sys, zipfile, os
zpath, root, prefix, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
want = sorted(l for l in open(names, encoding='utf-8').read().split('\n') if l)
with zipfile.ZipFile(zpath) as z:
    got = sorted(i.filename for i in z.infolist())
    if got != want:
        print('names differ:', got, want); sys.exit(1)
    for i in z.infolist():
        if i.compress_type != zipfile.ZIP_STORED or not (i.flag_bits & 0x800):
            print('not stored with UTF-8 names:', i.filename); sys.exit(1)
        with z.open(i) as m, open(os.path.join(root, i.filename[len(prefix):]), 'rb') as f:
            if i.file_size > (1 << 30):
                while m.read(1 << 24):
                    pass
                continue
            while True:
                a, b = m.read(1 << 22), f.read(1 << 22)
                if a != b:
                    print('bytes differ in', i.filename); sys.exit(1)
                if not a:
                    break
print('ok')
)PY";

class zipTest : public sendRoutesTest {
 protected:
  zipTest() : sendRoutesTest(kKey) {}
  void TearDown() override {
    setZipReaders(0);
    if (!out.empty()) removeTree(out);
    routesServerTest::TearDown();
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(srv->port) + target + (target.find('?') == std::string::npos ? "?" : "&") +
           "k=" + kKey;
  }
  reply get(const std::string& target, const headerList& h = {}, const std::string& method = "GET") {
    return call(srv->port, method, target + (target.find('?') == std::string::npos ? "?" : "&") + "k=" + kKey, "", h,
                false, 20000);
  }
  std::string outDir() {
    if (out.empty()) out = makeTempDir();
    return out;
  }
  // The small folder most cases use, with what its zip must and must not hold.
  void smallFolder() {
    makeDirs(file("Fotos/nested/deep"));
    makeDirs(file("Fotos/ünï/日本"));
    makeDirs(file("Fotos/sub/.cache"));
    spit(file("Fotos/a.txt"), pattern(1000, 1));
    spit(file("Fotos/nested/deep/x.bin"), pattern(300 * 1024, 2));  // past the small-member path
    spit(file("Fotos/ünï/日本/写真 1.jpg"), pattern(5000, 3));
    spit(file("Fotos/empty.txt"), "");
    spit(file("Fotos/.env"), "secret");
    spit(file("Fotos/sub/.cache/x"), "cache");
    spit(file("outside.txt"), "not in the folder");
    if (linksCanBeMade()) makeLink(file("outside.txt"), file("Fotos/link-out"));
  }
  std::vector<std::string> smallFolderNames() const {
    return {"Fotos/a.txt", "Fotos/empty.txt", "Fotos/nested/deep/x.bin", "Fotos/ünï/日本/写真 1.jpg"};
  }
  std::string out;
};

std::string joinLines(const std::vector<std::string>& v) {
  std::string s;
  for (auto const& x : v) s += x + "\n";
  return s;
}

}  // namespace

// ---- the layout, read back by an independent reader ----

TEST(zipLayout, dosTimesAcrossTheirRange) {
  struct {
    int64_t unix;
    uint16_t time, date;
  } cases[] = {
      {315532800, 0, (0 << 9) | (1 << 5) | 1},                                  // 1980-01-01, the first DOS day
      {0, 0, (0 << 9) | (1 << 5) | 1},                                          // before 1980: its first day
      {1700000000, (22 << 11) | (13 << 5) | 10, (43 << 9) | (11 << 5) | 14},    // 2023-11-14 22:13:20
      {1700000001, (22 << 11) | (13 << 5) | 10, (43 << 9) | (11 << 5) | 14},    // odd seconds round down
      {4102444800, 0, (120 << 9) | (1 << 5) | 1},                               // 2100-01-01
      {9000000000, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},   // past 2107: its last time
  };
  for (auto const& c : cases) {
    uint16_t t = 1, d = 1;
    dosDateTime(c.unix, &t, &d);
    EXPECT_EQ(t, c.time) << c.unix;
    EXPECT_EQ(d, c.date) << c.unix;
  }
}

// The folding CRC against zlib's table walk: lengths on each side of its 16- and 64-byte steps,
// unaligned starts, and a CRC continued from an earlier piece.
TEST(zipCrc, foldsAsTheTableWalks) {
  std::string bytes = pattern(200000, 9);
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 255, 256, 1000, 65536, 199990}) {
    for (size_t at : {0, 1, 7}) {
      for (uint32_t from : {0u, 0xCBF43926u}) {
        EXPECT_EQ(zipCrc(from, bytes.data() + at, n), zipCrcPortable(from, bytes.data() + at, n))
            << n << " bytes at " << at << " from " << from;
      }
    }
  }
  EXPECT_EQ(zipCrc(0, "123456789", 9), 0xCBF43926u);  // the check value of this CRC
  std::string zeros(1 << 20, '\0');
  EXPECT_EQ(zipCrc(zipCrc(0, bytes.data(), 100), zeros.data(), zeros.size()),
            zipCrcPortable(zipCrcPortable(0, bytes.data(), 100), zeros.data(), zeros.size()));
}

// More members than the end record can count: the ZIP64 end records carry the count, and a
// reader that knows them lists every member.
TEST_F(zipTest, moreMembersThanTheEndRecordCounts) {
  if (!linuxProgramsRun() || !haveTool("python3")) GTEST_SKIP() << "no python3 to read the zip";
  std::vector<zipMember> members;
  for (int i = 0; i < 70000; ++i) members.push_back(zipMember{"f/" + std::to_string(i), 0, 1700000000000000000});
  zipLayout z = layOut(members);
  ASSERT_TRUE(z.zip64End);
  std::string bytes;
  for (auto const& m : z.members) bytes += localHeader(m, 0);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), z.centralStart);
  for (size_t i = 0; i < z.members.size(); ++i) bytes += centralEntry(z.members[i], 0, z.localAt[i]);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), z.endAt);
  bytes += endRecords(z);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), z.total);
  spit(outDir() + "/many.zip", bytes);
  EXPECT_EQ(runCommand("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                       "n=z.namelist(); sys.exit(0 if len(n)==70000 and n[69999]==\"f/69999\" and z.testzip() is None else 1)' " +
                       out + "/many.zip"),
            0);
}

// ---- a folder's zip ----

// Nested folders, non-ASCII names, an empty file and a sparse file over 4 GiB with a member after
// it (so sizes, an offset and the directory's place all need ZIP64): Python's zipfile, unzip and
// bsdtar read every byte right, and nothing that could not be fetched as a file is in it.
TEST_F(zipTest, folderReadBackByThreeReaders) {
  if (!linuxProgramsRun() || !haveTool("python3") || !haveTool("unzip") || !haveTool("bsdtar"))
    GTEST_SKIP() << "python3, unzip and bsdtar read the zip (scripts/install-deps.sh installs them)";
  smallFolder();
  const int64_t big = (int64_t{4} << 30) + 4097;
  {
    std::ofstream f(file("Fotos/zz-big.bin"), std::ios::binary);
    f << "start";
    f.seekp((int64_t{4} << 30) - 3);
    f << "across 4 GiB";
  }
  std::filesystem::resize_file(file("Fotos/zz-big.bin"), big);
  {
    std::ofstream f(file("Fotos/zz-big.bin"), std::ios::binary | std::ios::in);
    f.seekp(big - 3);
    f << "end";
  }
  spit(file("Fotos/zzz-after.txt"), pattern(777, 4));
  std::vector<std::string> names = smallFolderNames();
  names.push_back("Fotos/zz-big.bin");
  names.push_back("Fotos/zzz-after.txt");
  std::string dirOut = outDir();
  spit(dirOut + "/check.py", kZipCheck);
  spit(dirOut + "/names", joinLines(names));
  std::string zip = dirOut + "/Fotos.zip";

  reply head = get("/zip/Fotos", {}, "HEAD");
  ASSERT_EQ(head.status, 200);
  // runs of zeros stay holes, so the zip of a sparse file stays small on the disk
  ASSERT_EQ(runCommand("curl -sf --noproxy '*' '" + url("/zip/Fotos") + "' | cp --sparse=always /dev/stdin " + zip), 0);
  EXPECT_EQ(std::to_string(std::filesystem::file_size(zip)), head.head("Content-Length"));

  EXPECT_EQ(runCommand("python3 " + dirOut + "/check.py " + zip + " " + dir + "/Fotos Fotos/ " + dirOut + "/names"), 0);
  // unzip checks every CRC but the giant's (its own CRC loop would take half a minute there): the
  // ZIP64 records, the member behind the 4 GiB mark and the rest
  EXPECT_EQ(runCommand("unzip -tqq " + zip + " -x Fotos/zz-big.bin >/dev/null"), 0);
  // bsdtar: the giant through its CRC check, the others against their files
  EXPECT_EQ(runCommand("bsdtar -xOf " + zip + " Fotos/zz-big.bin >/dev/null"), 0);
  std::string x = dirOut + "/x";
  makeDirs(x);
  ASSERT_EQ(runCommand("bsdtar -xf " + zip + " -C " + x + " --exclude Fotos/zz-big.bin"), 0);
  for (auto const& n : names) {
    SCOPED_TRACE(n);
    if (n != "Fotos/zz-big.bin") {
      EXPECT_EQ(slurp(x + "/" + n), slurp(file(n)));
    }
  }
  EXPECT_FALSE(fileExists(x + "/Fotos/.env"));
  EXPECT_FALSE(fileExists(x + "/Fotos/link-out"));
  EXPECT_FALSE(fileExists(x + "/Fotos/sub"));
}

// The readers a run of small members gets from the processors the program may use: one until
// there are processors to spare beyond the sender and the other end, three at most.
TEST(zipReaders, followTheProcessorsLeft) {
  struct {
    unsigned processors;
    size_t readers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 3}, {64, 3}, {1024, 3}};
  for (auto c : cases) EXPECT_EQ(zipReaders(c.processors), c.readers) << c.processors << " processors";
  setZipReaders(2);
  EXPECT_EQ(zipReadersNow(), 2u);
  setZipReaders(0);
  EXPECT_EQ(zipReadersNow(), zipReaders(usableProcessors()));
}

// A folder of many small files goes out in runs read ahead of the sender, by one reader or by
// three taking turns: the first zip (every CRC read then) and the next (CRCs kept) are the same
// bytes whatever the readers, Python's zipfile finds every member right, and ranges that start
// and end inside a run are the same bytes of the whole.
TEST_F(zipTest, manySmallMembersAreReadAheadByteExact) {
  if (!linuxProgramsRun() || !haveTool("python3")) GTEST_SKIP() << "no python3 to read the zip";
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    // top: sizes from empty to past the small-member limit, which ends a run, and one large
    // member; sub/deeper: one long run of small members, many batches for the readers to share
    bool top = i < 300;
    size_t size = i == 200 ? 300 * 1024 : static_cast<size_t>(i * 7919 % (top ? 70000 : 40000));
    std::string name = "Many/" + std::string(top ? "top" : "sub/deeper") + "/f" + std::to_string(1000 + i);
    makeDirs(file(name.substr(0, name.rfind('/'))));
    spit(file(name), pattern(size, 100 + static_cast<unsigned>(i)));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string dirOut = outDir();
  spit(dirOut + "/check.py", kZipCheck);
  spit(dirOut + "/names", joinLines(names));

  std::string before;
  for (size_t readers : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE("readers " + std::to_string(readers));
    setZipReaders(readers);
    resetCrcs();
    reply first = get("/zip/Many");
    ASSERT_EQ(first.status, 200);
    reply next = get("/zip/Many");
    ASSERT_EQ(next.status, 200);
    EXPECT_TRUE(next.body == first.body) << "the CRCs kept give other bytes";
    if (!before.empty()) {
      EXPECT_TRUE(first.body == before) << "other readers, other bytes";
    }
    before = first.body;

    spit(dirOut + "/Many.zip", first.body);
    EXPECT_EQ(runCommand("python3 " + dirOut + "/check.py " + dirOut + "/Many.zip " + dir + "/Many Many/ " + dirOut +
                         "/names"),
              0);

    const int64_t size = static_cast<int64_t>(first.body.size());
    for (int64_t from : {int64_t{0}, int64_t{12345}, size / 3, size / 2 + 7}) {
      int64_t to = std::min(size, from + 3 * 1024 * 1024 + 11) - 1;
      SCOPED_TRACE(from);
      reply r = get("/zip/Many", {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
      ASSERT_EQ(r.status, 206);
      EXPECT_TRUE(r.body == first.body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1)));
    }
  }
}

// A member that changes while the zip is being sent is never sent as it is now: the zip stops
// short of its length, and what came before is the zip as it was laid out. The members are read
// ahead in batches by three readers: the change falls in the middle of the run (with batches after
// it already being read) or in its last batch.
TEST_F(zipTest, aMemberChangedDuringTheSendCutsTheZip) {
  setZipReaders(3);
  makeDirs(file("Many"));
  for (int i = 0; i < 1000; ++i) spit(file("Many/f" + std::to_string(1000 + i)), pattern(32 * 1024, 7));
  unsigned char seed = 8;
  for (const char* changed : {"Many/f1450", "Many/f1999"}) {
    SCOPED_TRACE(changed);
    reply whole = get("/zip/Many");
    ASSERT_EQ(whole.status, 200);
    int fd = connectTo(srv->port);
    ASSERT_GE(fd, 0);
    setReceiveBuffer(fd, 64 * 1024);  // so that the laptop cannot send far ahead of this reader
    ASSERT_TRUE(sendRaw(fd, rawRequest("GET", "/zip/Many?k=" + kKey)));
    std::string got;
    std::vector<char> buf(64 * 1024);
    while (got.size() < 512 * 1024) {
      int64_t n = receiveWithin(fd, buf.data(), buf.size(), 10000);
      ASSERT_GT(n, 0);
      got.append(buf.data(), static_cast<size_t>(n));
    }
    spit(file(changed), pattern(32 * 1024, seed++));  // same size, another time
    for (int64_t n; (n = receiveWithin(fd, buf.data(), buf.size(), 10000)) > 0;) got.append(buf.data(), static_cast<size_t>(n));
    closeConnection(fd);
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    got.erase(0, body + 4);
    EXPECT_LT(got.size(), whole.body.size());
    EXPECT_TRUE(got == whole.body.substr(0, got.size())) << "bytes that were not laid out";
  }
}

// A range equals the same bytes of the whole zip wherever it falls, and the validators decide
// between a part, the whole, 304 and 412 as they do for a file.
TEST_F(zipTest, rangesAndValidators) {
  smallFolder();
  reply whole = get("/zip/Fotos");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.head("Content-Type"), "application/zip");
  EXPECT_EQ(whole.head("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.head("Content-Disposition"), "attachment; filename=Fotos.zip");
  std::string etag = whole.head("ETag");
  ASSERT_FALSE(etag.empty());
  const int64_t size = static_cast<int64_t>(whole.body.size());
  ASSERT_EQ(whole.head("Content-Length"), std::to_string(size));
  // the same bytes again: the layout does not move between two requests
  EXPECT_EQ(get("/zip/Fotos").body, whole.body);

  struct {
    std::string range;
    int64_t from, to;  // expected part [from, to)
  } parts[] = {
      {"bytes=0-0", 0, 1},
      {"bytes=10-29", 10, 30},                                    // inside the first header
      {"bytes=1000-150000", 1000, 150001},                        // headers and members of both kinds
      {"bytes=" + std::to_string(size - 100) + "-", size - 100, size},  // the directory's end
      {"bytes=-22", size - 22, size},
  };
  for (auto const& p : parts) {
    SCOPED_TRACE(p.range);
    reply r = get("/zip/Fotos", {{"Range", p.range}});
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.body, whole.body.substr(static_cast<size_t>(p.from), static_cast<size_t>(p.to - p.from)));
    EXPECT_EQ(r.head("Content-Range"),
              "bytes " + std::to_string(p.from) + "-" + std::to_string(p.to - 1) + "/" + std::to_string(size));
  }

  std::string lastModified = whole.head("Last-Modified");
  struct {
    headerList h;
    int status;
    bool part;
  } conds[] = {
      {{{"Range", "bytes=100-"}, {"If-Range", etag}}, 206, true},
      {{{"Range", "bytes=100-"}, {"If-Range", lastModified}}, 206, true},
      {{{"Range", "bytes=100-"}, {"If-Range", "\"other\""}}, 200, false},
      {{{"Range", "bytes=100-"}, {"If-Range", "W/" + etag}}, 200, false},
      {{{"If-None-Match", etag}}, 304, false},
      {{{"If-None-Match", "\"other\", " + etag}}, 304, false},
      {{{"If-Match", "\"other\""}}, 412, false},
      {{{"If-Match", etag}, {"Range", "bytes=100-"}}, 206, true},
      {{{"Range", "bytes=" + std::to_string(size) + "-"}}, 416, false},
      {{{"Range", "bytes=1-2,5-6"}}, 200, false},  // several ranges: the whole
  };
  for (auto const& c : conds) {
    SCOPED_TRACE(c.h.back().first + ": " + c.h.back().second);
    reply r = get("/zip/Fotos", c.h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, whole.body);
    }
    if (c.part) {
      EXPECT_EQ(r.body, whole.body.substr(100));
    }
  }

  // a member changed: another zip, another tag, and the old tag's range gets the new whole
  spit(file("Fotos/a.txt"), pattern(1001, 9));
  invalidateDirCache();
  reply changed = get("/zip/Fotos", {{"Range", "bytes=100-"}, {"If-Range", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.head("ETag"), etag);
  EXPECT_EQ(changed.body.size(), whole.body.size() + 1);

  // changed again, with only the folder's watch to say so: a zip laid out from the kept walk must
  // not promise the old size
  bool watched = false;
  summarize(file("Fotos"), &watched);
  uint64_t version = summariesVersion();
  spit(file("Fotos/a.txt"), pattern(1002, 9));
  if (watched) {
    ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return summariesVersion() != version; }));
  }
  reply again = get("/zip/Fotos");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.size(), whole.body.size() + 2);
}

TEST_F(zipTest, whatCannotBeZipped) {
  smallFolder();
  spit(file(".kivo_key"), "key");
  struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/zip/Missing", 404, "404 page not found\n"},
      {"/zip/.kivo_key", 404, "404 page not found\n"},
      {"/zip/Fotos/nested", 404, "404 page not found\n"},
      {"/zip/", 404, "404 page not found\n"},
      {"/zip/?sel=0123456789abcdef0123456789abcdef", 404,
       "This selection is no longer on the laptop. Select the files again.\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.target);
    reply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(call(srv->port, "GET", "/zip/Fotos").status, 403);  // the key guards it

  struct {
    std::string body;
    int status;
  } bodies[] = {
      {"", 400}, {"[]", 400}, {"null", 400}, {"{\"a\":1}", 400}, {"[\"a\",[1]]", 400}, {"[\"\"]", 400}
  };
  for (auto const& b : bodies) {
    SCOPED_TRACE(b.body.substr(0, 20));
    EXPECT_EQ(call(srv->port, "POST", "/api/zip?k=" + kKey, b.body).status, b.status);
  }
}

// ---- selections ----

// The same rows in any order give the same address; the zip holds files under their names and
// folders as their trees; rows gone since are left out; "all" holds what the phones are offered.
TEST_F(zipTest, selectionsAndAll) {
  smallFolder();
  spit(file("b.txt"), "bee");
  std::string shared = outDir() + "/elsewhere.pdf";
  spit(shared, "shared from elsewhere");
  addShared({shared});
  reply one = call(srv->port, "POST", "/api/zip?k=" + kKey, "[\"b.txt\",\"Fotos\",\"elsewhere.pdf\",\"gone.txt\"]");
  reply two = call(srv->port, "POST", "/api/zip?k=" + kKey, "[\"gone.txt\",\"elsewhere.pdf\",\"Fotos\",\"b.txt\",\"b.txt\"]");
  ASSERT_EQ(one.status, 200);
  json a = json::parse(one.body), b = json::parse(two.body);
  EXPECT_EQ(a, b);
  std::string target = a["url"].get<std::string>();
  EXPECT_EQ(target, "/zip/?sel=" + a["token"].get<std::string>());

  if (!linuxProgramsRun() || !haveTool("python3")) GTEST_SKIP() << "no python3 to read the zip";
  std::string dirOut = outDir();
  spit(dirOut + "/check.py", kZipCheck);
  std::vector<std::string> names = smallFolderNames();
  names.push_back("b.txt");
  spit(dirOut + "/names", joinLines(names) + "elsewhere.pdf\n");
  reply sel = get(target);
  ASSERT_EQ(sel.status, 200);
  EXPECT_EQ(sel.head("Content-Disposition"), "attachment; filename=\"Kivo selection.zip\"");
  spit(dirOut + "/sel.zip", sel.body);
  // the shared file lies elsewhere: check it from a folder of its own beside the data folder
  std::string root = dirOut + "/root";
  makeDirs(root);
  ASSERT_EQ(runCommand("cp -r " + dir + "/Fotos " + dir + "/b.txt " + shared + " " + root), 0);
  EXPECT_EQ(runCommand("python3 " + dirOut + "/check.py " + dirOut + "/sel.zip " + root + " '' " + dirOut + "/names"), 0);

  reply all = get("/zip/?all=1");
  ASSERT_EQ(all.status, 200);
  spit(dirOut + "/all.zip", all.body);
  spit(dirOut + "/names", joinLines(names) + "elsewhere.pdf\noutside.txt\n");
  ASSERT_EQ(runCommand("cp " + dir + "/outside.txt " + root), 0);
  EXPECT_EQ(runCommand("python3 " + dirOut + "/check.py " + dirOut + "/all.zip " + root + " '' " + dirOut + "/names"), 0);
}

// A selection's address outlives the program: a download cut before a restart resumes after it,
// with If-Range, to the same bytes.
TEST_F(zipTest, aSelectionResumesAfterARestart) {
  smallFolder();
  spit(file("b.txt"), "bee");
  reply made = call(srv->port, "POST", "/api/zip?k=" + kKey, "[\"b.txt\",\"Fotos\"]");
  ASSERT_EQ(made.status, 200);
  std::string target = json::parse(made.body)["url"].get<std::string>();
  reply whole = get(target);
  ASSERT_EQ(whole.status, 200);
  std::string etag = whole.head("ETag");
  const size_t cut = whole.body.size() / 3;

  // what start-up does in a new process: empty tables, then the data folder's files
  resetSelections();
  loadStores();
  reply rest = get(target, {{"Range", "bytes=" + std::to_string(cut) + "-"}, {"If-Range", etag}});
  ASSERT_EQ(rest.status, 206);
  EXPECT_EQ(rest.head("ETag"), etag);
  EXPECT_TRUE(whole.body.substr(0, cut) + rest.body == whole.body);
}

// The selections' file as a damaged disk or an old run may leave it: what cannot be read is
// dropped, the readable selections stay, none older than 30 days comes back, and nothing else
// goes wrong.
TEST_F(zipTest, damagedSelectionFilesLoseOnlyTheirDamage) {
  spit(file("a.txt"), "a");
  spit(file("b.txt"), "b");
  std::string tokenA = keepSelection({"a.txt"}), tokenB = keepSelection({"b.txt"});
  long long now = wallSeconds();
  const std::string good = "{\"names\":[\"b.txt\"],\"at\":" + std::to_string(now) + "}";
  struct {
    std::string text;
    bool keepsB;
  } cases[] = {
      {"", false},
      {"not json {", false},
      {"[1,2]", false},
      {"{\"selections\":5}", false},
      {"{\"selections\":[1,{\"names\":[]},{\"names\":[\"\"],\"at\":1}," + good + "]}", true},
      {"{\"selections\":[{\"names\":[\"a.txt\",7],\"at\":" + std::to_string(now) + "}," + good + "]}", true},
      {"{\"selections\":[{\"names\":[\"b.txt\"],\"at\":" + std::to_string(now - 31LL * 86400) + "}]}", false},
      {"{\"selections\":[{\"names\":[\"b.txt\"],\"at\":1e400}]}", false},
  };
  for (auto const& c : cases) {
    spit(file(".zipselections.json"), c.text);
    resetSelections();
    loadStores();
    EXPECT_FALSE(selectionOf(tokenA)) << c.text;
    EXPECT_EQ(selectionOf(tokenB).has_value(), c.keepsB) << c.text;
    EXPECT_EQ(get("/zip/?sel=" + tokenA).status, 404) << c.text;
  }
}

// ---- the laptop's side ----

namespace {

// Runs a shell command on a thread of its own; its exit status when it ends.
std::future<int> runAside(const std::string& cmd) {
  return std::async(std::launch::async, [cmd] { return runCommand(cmd); });
}

}  // namespace

// curl resumes a cut zip to the same bytes; the folder's row shows the send and the statistics
// count it once, with the folder's bytes, as a file's download would be counted.
TEST_F(zipTest, curlResumesACutZipAndTheSendCountsOnce) {
  if (!linuxProgramsRun() || !haveTool("curl")) GTEST_SKIP() << "no curl";
  smallFolder();
  spit(file("Fotos/nested/big.bin"), pattern(6 << 20, 5));
  reply whole = get("/zip/Fotos");
  ASSERT_EQ(whole.status, 200);
  ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return inflight == 0; }));
  const int64_t total = 1000 + 300 * 1024 + 5000 + (6 << 20);
  EXPECT_EQ(folderSendState("Fotos", total), (sendProgress{"sent", 100, total}));
  statsT before = getStats();
  EXPECT_EQ(before.toPhoneFiles, 1);
  EXPECT_EQ(before.toPhoneBytes, total);

  std::string zip = outDir() + "/Fotos.zip";
  runCommand("curl -s --noproxy '*' '" + url("/zip/Fotos") + "' | head -c 3000000 > " + zip);
  ASSERT_EQ(slurp(zip).size(), 3000000u);
  ASSERT_EQ(runCommand("curl -sf --noproxy '*' -C - -o " + zip + " '" + url("/zip/Fotos") + "'"), 0);
  EXPECT_TRUE(slurp(zip) == whole.body);
  ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return inflight == 0; }));
  EXPECT_EQ(getStats().toPhoneFiles, 2);
}

// Stop on the laptop cuts a zip that is being sent and refuses it, as a folder's members are
// refused, for the next seconds.
TEST_F(zipTest, stopCutsASendingZip) {
  if (!linuxProgramsRun() || !haveTool("curl")) GTEST_SKIP() << "no curl";
  const int64_t total = 64 << 20;
  // one film, sent in pieces; and many small files, read ahead in runs
  makeDirs(file("Fotos"));
  spit(file("Fotos/film.bin"), pattern(total, 6));
  makeDirs(file("Notes"));
  for (int i = 0; i < 2048; ++i) spit(file("Notes/n" + std::to_string(1000 + i)), pattern(32 * 1024, 6));
  for (const char* folder : {"Fotos", "Notes"}) {
    SCOPED_TRACE(folder);
    std::string name = folder;
    auto fetch = runAside("curl -s --noproxy '*' --limit-rate 4M -o /dev/null -w '%{size_download}' '" +
                          url("/zip/" + name) + "' > " + outDir() + "/got");
    ASSERT_TRUE(waitUntil(std::chrono::seconds(10), [&] { return folderSendState(name, total).state == "sending"; }));
    EXPECT_EQ(call(srv->port, "POST", "/api/stop?name=" + name + "&k=" + kKey).status, 200);
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(fetch.get(), 0);  // cut short
    EXPECT_LT(std::stoll(slurp(out + "/got")), total);
    EXPECT_EQ(get("/zip/" + name).status, 410);
  }
  EXPECT_EQ(getStats().toPhoneFiles, 0);
}
