// Which file a client's download path or folder name reaches, and safe upload folders.
#include "base/globals.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "api/paths.h"
#include "stores/folder_summaries.h"
#include "stores/shared.h"
#include "base/jsonfile.h"
#include "testutil.h"

#include <atomic>
#include <filesystem>
#include <thread>

using namespace kivo;

namespace {

TEST(safeDir, table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"../../Windows/System32", "Windows/System32"},
      {"/a//b/./c/", "a/b/c"},
      {"a\\b\\..\\c", "a/b/c"},
      {" .. / x / . ", "x"},
      {"...", "file"},
      {"a:b/c", "a_b/c"},
      {".git/config", "git/config"},
      {"con/aux.d", "_con/_aux.d"},
      {"DCIM/Camera ", "DCIM/Camera"},
      {"x/. ./y", "x/file/y"},
      {std::string("a\0/b", 4), "a_/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeDir(c.in), c.want) << c.in;
}

// What openDownload reaches for a download path: the file's content, or "" when it refuses.
std::string opened(std::string_view path) {
  std::string disk;
  fileInfo info;
  osFile f = openDownload(path, &disk, &info);
  if (f == kNoFile) return "";
  std::string out(static_cast<size_t>(info.size), '\0');
  int64_t n = readAt(f, 0, out.data(), out.size());
  closeFile(f);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out.empty() ? "(empty)" : out;
}

// Puts a link to target in the place of the folder real and the folder back, over and over on a
// thread of its own until stop(), which gives the rounds; the link goes with it.
class linkSwapper {
 public:
  linkSwapper(const std::string& real, const std::string& target)
      : real(fsPath(real)), aside(fsPath(real + ".real")), link(fsPath(real + ".link")) {
    std::filesystem::create_directory_symlink(fsPath(target), link);
    swapper = std::thread([this] {
      std::error_code ec;
      while (!stopping) {
        std::filesystem::rename(this->real, aside, ec);
        std::filesystem::rename(link, this->real, ec);
        std::filesystem::rename(this->real, link, ec);
        std::filesystem::rename(aside, this->real, ec);
        ++swaps;
      }
    });
  }
  ~linkSwapper() {
    stop();
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  int stop() {
    stopping = true;
    if (swapper.joinable()) swapper.join();
    return swaps;
  }

 private:
  const std::filesystem::path real, aside, link;
  std::atomic<bool> stopping{false};
  std::atomic<int> swaps{0};
  std::thread swapper;
};

// A data folder with entries of every kind, and shared items outside it.
class pathsTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    resetSharedTables();
    outside = makeTempDir();
    for (const char* d : {"Photos", "Photos/sub", "Docs"}) makeDirs(file(d));
    for (const char* f : {"a.txt", "Photos/b.jpg", "Photos/sub/c.txt", "Photos/.env", ".kivo_key", "x"})
      spit(file(f), "data");
    makeDirs(outside + "/Share");
    for (const char* f : {"report.pdf", "Share/x.txt", "secret", "other.txt"}) spit(outside + "/" + f, "out");
    json items;
    items["report.pdf"] = outside + "/report.pdf";
    items["Share"] = outside + "/Share";
    items["x"] = outside + "/other.txt";  // shadows the data folder's own "x"
    items[".dot"] = outside + "/report.pdf";
    items["gone"] = outside + "/vanished";
    spit(file(".shared.json"), items.dump());
    loadShared();
    ASSERT_EQ(sharedItems().size(), 5u);
  }
  void TearDown() override {
    dataDirTest::TearDown();
    removeTree(outside);
  }
  std::string outside;
};

TEST_F(pathsTest, resolvePathTable) {
  struct {
    std::string in;
    std::string want;  // relative to the data folder, or "@" + relative to outside; "" = refused
  } cases[] = {
      {"a.txt", "a.txt"},
      {"/a.txt", "a.txt"},
      {"Photos/b.jpg", "Photos/b.jpg"},
      {"Photos\\sub\\c.txt", "Photos/sub/c.txt"},
      {"\\Photos/b.jpg", "Photos/b.jpg"},
      {"report.pdf", "@report.pdf"},
      {"Share/x.txt", "@Share/x.txt"},
      {"x", "@other.txt"},
      {"", ""},
      {"/", ""},
      {"//a.txt", ""},
      {"Photos//b.jpg", ""},
      {"Photos/b.jpg/", ""},
      {"Photos/.env", ""},
      {".kivo_key", ""},
      {"/.kivo_key", ""},
      {"Photos/../a.txt", ""},
      {"Photos/./b.jpg", ""},
      {"Share/../secret", ""},
      {"Share/..\\secret", ""},
      {"..", ""},
      {"Photos", ""},
      {"Share", ""},
      {"report.pdf/x", ""},
      {".dot", ""},
      {"gone", ""},
      {"missing.txt", ""},
      {std::string("a.txt\0.jpg", 10), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = "untouched";
    bool ok = resolvePath(c.in, &got);
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << got;
      EXPECT_EQ(got, "untouched");
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(got, c.want[0] == '@' ? outside + "/" + c.want.substr(1) : file(c.want));
    }
    EXPECT_EQ(opened(c.in), c.want.empty() ? "" : c.want[0] == '@' ? "out" : "data") << "the open agrees";
  }
}

TEST_F(pathsTest, folderRootTable) {
  struct {
    std::string in;
    bool found;
    std::string want;  // as in resolvePathTable
    bool isDir;
  } cases[] = {
      {"Photos", true, "Photos", true},
      {"Share", true, "@Share", true},
      {"a.txt", true, "a.txt", false},
      {"x", true, "@other.txt", false},
      {"", false, "", false},
      {"Photos/sub", false, "", false},
      {"Photos\\sub", false, "", false},
      {".kivo_key", false, "", false},
      {".dot", false, "", false},
      {"..", false, "", false},
      {"gone", false, "", false},
      {"missing", false, "", false},
      {std::string("Photos\0x", 8), false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string path;
    bool isDir = !c.isDir;
    ASSERT_EQ(folderRoot(c.in, &path, &isDir), c.found);
    if (!c.found) continue;
    EXPECT_EQ(path, c.want[0] == '@' ? outside + "/" + c.want.substr(1) : file(c.want));
    EXPECT_EQ(isDir, c.isDir);
  }
}


// Links lead nowhere a phone could not see: below a root none is followed (the manifest lists
// none), a data-folder entry stays inside the data folder, and a shared item that is itself a
// link is shared where it points, as the user chose it.
TEST_F(pathsTest, linksTable) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  auto ln = [](const std::string& to, const std::string& at) { std::filesystem::create_symlink(to, fsPath(at)); };
  ln(outside, outside + "/Share/esc");                // out of a shared folder
  ln(outside + "/Share", outside + "/Share/self");    // back into it, still a link
  ln(outside + "/secret", outside + "/Share/f.txt");  // a file link in a shared folder
  ln(file("Photos/sub"), file("Photos/sub2"));        // a folder link inside the data folder's folder
  ln(outside + "/Share", file("dlink"));              // a data-folder entry leading out
  ln(outside + "/secret", file("flink"));
  ln(file("Photos"), file("plink"));                  // data-folder entries leading inside it
  ln("a.txt", file("alink"));
  ln(outside + "/Share", outside + "/ShareLink");     // shared items that are links
  ln(outside + "/secret", outside + "/fl.txt");
  ln(outside + "/nowhere", file("dangling"));
  std::vector<std::string> paths = addShared({outside + "/ShareLink", outside + "/fl.txt"});
  ASSERT_EQ(paths, (std::vector<std::string>{"ShareLink", "fl.txt"}));

  struct {
    std::string in;
    std::string want;  // as in resolvePathTable
  } files[] = {
      {"Share/esc/secret", ""},
      {"Share/esc/other.txt", ""},
      {"Share/self/x.txt", ""},
      {"Share/f.txt", ""},
      {"Share/x.txt", "@Share/x.txt"},
      {"Photos/sub2/c.txt", ""},
      {"Photos/sub/c.txt", "Photos/sub/c.txt"},
      {"dlink/x.txt", ""},
      {"flink", ""},
      {"dangling", ""},
      {"plink/b.jpg", "plink/b.jpg"},
      {"plink/sub/c.txt", "plink/sub/c.txt"},
      {"plink/sub2/c.txt", ""},
      {"alink", "alink"},
      {"ShareLink/x.txt", "@ShareLink/x.txt"},
      {"ShareLink/esc/secret", ""},
      {"fl.txt", "@fl.txt"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.in);
    std::string got = "untouched";
    bool ok = resolvePath(c.in, &got);
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << got;
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(got, c.want[0] == '@' ? outside + "/" + c.want.substr(1) : file(c.want));
    }
    EXPECT_EQ(opened(c.in), c.want.empty() ? "" : c.want[0] == '@' ? "out" : "data") << "the open agrees";
  }

  struct {
    std::string in;
    bool found;
    std::string want;  // where the folder walk starts
  } folders[] = {
      {"dlink", false, ""},
      {"flink", false, ""},
      {"plink", true, "Photos"},
      {"ShareLink", true, "@Share"},
      {"Share", true, "@Share"},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.in);
    std::string path;
    bool isDir = false;
    ASSERT_EQ(folderRoot(c.in, &path, &isDir), c.found);
    if (c.found) {
      EXPECT_EQ(path, c.want[0] == '@' ? outside + "/" + c.want.substr(1) : file(c.want));
    }
  }
}

// A folder swapped for a link to outside while downloads run, over and over: the open checks the
// way itself, so no download ever reads the file outside, whether the link takes the place of a
// data-folder entry or of a folder below it.
TEST_F(pathsTest, aLinkSwappedInWhileDownloadsRunIsNeverFollowed) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  makeDirs(outside + "/trap/sub");
  spit(outside + "/trap/b.jpg", "SECRET");
  spit(outside + "/trap/sub/c.txt", "SECRET");
  struct {
    const char* what;
    std::string swapped;  // the folder that a link takes the place of, now and then
    std::string path;     // the download
  } cases[] = {
      {"a data-folder entry", "Photos", "Photos/b.jpg"},
      {"a folder below it", "Photos/sub", "Photos/sub/c.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    linkSwapper swapper(file(c.swapped), c.swapped == "Photos" ? outside + "/trap" : outside + "/trap/sub");
    int outsideReads = 0, insideReads = 0;
    for (int i = 0; i < 10000; ++i) {
      std::string got = opened(c.path);
      if (got == "SECRET") ++outsideReads;
      if (got == "data") ++insideReads;
    }
    int swaps = swapper.stop();
    EXPECT_EQ(outsideReads, 0);
    EXPECT_GT(insideReads, 0) << "the folder was there for some of the tries";
    EXPECT_GT(swaps, 10) << "the link took the folder's place while the tries ran";
  }
}

// The same swap while folder manifests are made: no manifest lists a name from outside.
TEST_F(pathsTest, aLinkSwappedInWhileManifestsAreMadeIsNeverFollowed) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  // a folder below the swapped one: the walk reaches it through whatever "sub" is by then
  makeDirs(file("Photos/sub/deeper"));
  spit(file("Photos/sub/deeper/d.txt"), "data");
  makeDirs(outside + "/trap/deeper");
  spit(outside + "/trap/deeper/outside-name.txt", "SECRET");
  linkSwapper swapper(file("Photos/sub"), outside + "/trap");
  int outsideNames = 0, insideNames = 0;
  for (int i = 0; i < 2000; ++i) {
    invalidateDirCache();
    for (auto const& f : summarize(file("Photos"))->files) {
      if (f.rel.find("outside-name") != std::string::npos) ++outsideNames;
      if (f.rel == "sub/c.txt") ++insideNames;
    }
  }
  int swaps = swapper.stop();
  EXPECT_EQ(outsideNames, 0);
  EXPECT_GT(insideNames, 0);
  EXPECT_GT(swaps, 10);
}

// The data folder may itself be reached through a link: its entries still resolve.
TEST_F(pathsTest, aDataFolderReachedThroughALink) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  std::string via = outside + "/via";
  std::filesystem::create_directory_symlink(dir, fsPath(via));
  std::string saved = gDataDir;
  gDataDir = via;
  std::string got;
  EXPECT_TRUE(resolvePath("Photos/b.jpg", &got));
  EXPECT_EQ(got, via + "/Photos/b.jpg");
  bool isDir = false;
  EXPECT_TRUE(folderRoot("Photos", &got, &isDir));
  EXPECT_TRUE(isDir);
  gDataDir = saved;
}

}  // namespace
