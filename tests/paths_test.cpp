// Which file a client's download path or folder name reaches, and safe upload folders.
#include "core.h"
#include "paths.h"
#include "shared.h"
#include "store.h"
#include "testutil.h"

#include <sys/stat.h>

namespace {

// Each row shows how safeDir turns a client's folder name into a relative path under the upload
// root. Both kinds of slash split parts, and empty, "." and ".." parts are dropped rather than
// refused. Surrounding spaces are trimmed and leading dots are stripped, so a part left with no
// name, such as "..." or ". .", becomes "file". A colon or NUL becomes "_", and reserved device
// names such as con and aux gain a leading "_".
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

// A data folder with entries of every kind, and shared items outside it.
class pathsTest : public dataDirTest {
 protected:
  // The base fixture makes the data folder first, and the shared tables are cleared before
  // anything loads, so items from an earlier test cannot answer here.
  void SetUp() override {
    dataDirTest::SetUp();
    resetSharedTables();
    outside = makeTempDir();
    // Photos/.env and .kivo_key are dot entries inside the data folder, and "x" is a plain file
    // that a shared item of the same name must hide.
    for (const char* d : {"Photos", "Photos/sub", "Docs"}) mkdir(file(d).c_str(), 0755);
    for (const char* f : {"a.txt", "Photos/b.jpg", "Photos/sub/c.txt", "Photos/.env", ".kivo_key", "x"})
      spit(file(f), "data");
    mkdir((outside + "/Share").c_str(), 0755);
    for (const char* f : {"report.pdf", "Share/x.txt", "secret", "other.txt"}) spit(outside + "/" + f, "out");
    // Share names map to paths outside the data folder. "gone" names a target that is never
    // created, and ".dot" is a shared name that begins with a dot.
    json items;
    items["report.pdf"] = outside + "/report.pdf";
    items["Share"] = outside + "/Share";
    items["x"] = outside + "/other.txt";  // shadows the data folder's own "x"
    items[".dot"] = outside + "/report.pdf";
    items["gone"] = outside + "/vanished";
    spit(file(".shared.json"), items.dump());
    // The count of 5 shows that every entry loads, including the missing target and the dot name,
    // so refusing them later is resolvePath's work and not loadShared's.
    loadShared();
    ASSERT_EQ(sharedItems().size(), 5u);
  }
  // Undoes SetUp in reverse order, so the shared tables are empty again before the data folder
  // goes.
  void TearDown() override {
    resetSharedTables();
    removeTree(outside);
    dataDirTest::TearDown();
  }
  std::string outside;
};

// resolvePath allows at most one leading slash of either kind and no empty, "." or ".." parts. It
// refuses dot names, folders and missing targets, and a shared name wins over a data-folder file
// of the same name.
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
    // The sentinel proves that a refused path leaves the output unwritten, not merely that false
    // was returned.
    std::string got = "untouched";
    bool ok = resolvePath(c.in, &got);
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << got;
      EXPECT_EQ(got, "untouched");
    } else {
      ASSERT_TRUE(ok);
      // A want of "@Share/x.txt" expands to outside + "/Share/x.txt", and "Photos/b.jpg" expands
      // to file("Photos/b.jpg").
      EXPECT_EQ(got, c.want[0] == '@' ? outside + "/" + c.want.substr(1) : file(c.want));
    }
  }
}

// folderRoot takes only a single top-level name, never a nested one such as "Photos/sub", and
// reports whether it is a folder. A shared item that is a plain file still counts as found.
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
    // Starting isDir at the opposite of the expected value shows that folderRoot really wrote it.
    bool isDir = !c.isDir;
    ASSERT_EQ(folderRoot(c.in, &path, &isDir), c.found);
    if (!c.found) continue;
    EXPECT_EQ(path, c.want[0] == '@' ? outside + "/" + c.want.substr(1) : file(c.want));
    EXPECT_EQ(isDir, c.isDir);
  }
}

}  // namespace
