// The file side of the platform seam: what every twin must answer the same way, because the stores
// decide on it (free names, moves that never replace, listings that never follow links).
#include "platform/files.h"
#include "platform/fspath.h"
#include "testutil.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using namespace kivo;

namespace {

namespace fs = std::filesystem;

using filesTest = dataDirTest;

TEST_F(filesTest, statPathTellsWhatIsThereAndWhetherSomethingCouldBe) {
  spit(file("a.txt"), "12345");
  // a multiple of 100 ns: the finest step every platform's file times keep
  ASSERT_TRUE(setModifiedNs(file("a.txt"), 1700000000123456700));
  makeDirs(file("dir"));

  struct {
    std::string path;
    pathState want;
    fileKind kind;
  } cases[] = {
      {"a.txt", pathState::exists, fileKind::file},
      {"dir", pathState::exists, fileKind::dir},
      {"nothing", pathState::absent, fileKind::other},
      {"dir/nothing/below", pathState::absent, fileKind::other},
      {"a.txt/below", pathState::impossible, fileKind::other},
      {std::string(300, 'n'), pathState::impossible, fileKind::other},
  };
  for (const auto& c : cases) {
    // No case here is a link, so following must not change any answer.
    for (bool follow : {false, true}) {
      SCOPED_TRACE(c.path.substr(0, 20) + (follow ? " followed" : ""));
      fileInfo info;
      EXPECT_EQ(statPath(file(c.path), follow, &info), c.want);
      if (c.want == pathState::exists) {
        EXPECT_EQ(info.kind, c.kind);
      }
    }
  }
  // Size and the 100 ns-precise modification time come back exactly as written.
  fileInfo info;
  ASSERT_EQ(statPath(file("a.txt"), false, &info), pathState::exists);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mtimeNs, 1700000000123456700);
}

TEST_F(filesTest, linksAreFollowedOnlyWhenAskedAndADanglingOneIsAnEntry) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  spit(file("a.txt"), "12345");
  fs::create_symlink("a.txt", fsPath(file("link")));
  fs::create_symlink("missing", fsPath(file("dangling")));
  struct {
    std::string path;
    bool follow;
    pathState want;
    fileKind kind;
  } cases[] = {
      {"link", true, pathState::exists, fileKind::file},
      {"link", false, pathState::exists, fileKind::link},
      {"dangling", false, pathState::exists, fileKind::link},
      {"dangling", true, pathState::absent, fileKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " followed" : ""));
    fileInfo info;
    EXPECT_EQ(statPath(file(c.path), c.follow, &info), c.want);
    if (c.want == pathState::exists) {
      EXPECT_EQ(info.kind, c.kind);
    }
  }
  spit(file("from"), "new");
  // A dangling link already takes the name, so moveNoReplace refuses with "taken" and leaves the
  // source where it was.
  EXPECT_EQ(moveNoReplace(file("from"), file("dangling")), moveResult::taken);
  EXPECT_EQ(slurp(file("from")), "new");
}

TEST_F(filesTest, movesReplaceOnlyWhenAskedTo) {
  spit(file("from"), "new");
  spit(file("to"), "old");
  EXPECT_EQ(moveNoReplace(file("from"), file("to")), moveResult::taken);
  EXPECT_EQ(slurp(file("to")), "old");
  EXPECT_EQ(slurp(file("from")), "new");

  EXPECT_EQ(moveNoReplace(file("from"), file("free")), moveResult::moved);
  EXPECT_EQ(slurp(file("free")), "new");
  EXPECT_EQ(statPath(file("from"), false, nullptr), pathState::absent);
  // A source that no longer exists reports "failed", which differs from "taken", where the target
  // was occupied.
  EXPECT_EQ(moveNoReplace(file("from"), file("other")), moveResult::failed);

  // replaceFile overwrites "to". Removing the same file a second time returns false.
  EXPECT_TRUE(replaceFile(file("free"), file("to")));
  EXPECT_EQ(slurp(file("to")), "new");
  EXPECT_TRUE(removeFile(file("to")));
  EXPECT_FALSE(removeFile(file("to")));

  // makeDirs creates every missing folder on the way in a single call.
  makeDirs(file("x/y/z"));
  EXPECT_EQ(statPath(file("x/y/z"), false, nullptr), pathState::exists);
}

// A tree as deep as a synced cloud folder's: past the 260 characters of a classic Windows path.
TEST_F(filesTest, pathsPastTheClassicLimitWork) {
  // Each round adds 18 bytes, with two-byte é's, until the path is at least 400 bytes long. Every
  // call below then has to handle a path past the classic limit.
  std::string deep = dir;
  while (deep.size() < 400) deep += "/a folder n\xC3\xA9st\xC3\xA9" "d";
  makeDirs(deep);
  ASSERT_EQ(statPath(deep, true, nullptr), pathState::exists);
  std::string f = deep + "/photo.jpg";
  osFile out = createFile(f);
  ASSERT_NE(out, kNoFile);
  ASSERT_TRUE(writeAt(out, 0, "jpeg", 4));
  ASSERT_TRUE(closeFile(out));
  ASSERT_EQ(moveNoReplace(f, deep + "/moved.jpg"), moveResult::moved);
  std::vector<dirEntry> list;
  // The second argument true leaves out entries that are not the user's. The only entry left
  // should be the renamed file.
  ASSERT_TRUE(readDir(deep, true, false, &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "moved.jpg");
  fileInfo info;
  osFile in = openForReading(deep + "/moved.jpg", &info);
  ASSERT_NE(in, kNoFile);
  char buf[8] = {};
  EXPECT_EQ(readAt(in, 0, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "jpeg");
  closeFile(in);
  EXPECT_TRUE(removeFile(deep + "/moved.jpg"));
}

// Listing order is not fixed, so names are sorted before they are compared.
auto sortedNames(const std::vector<dirEntry>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(filesTest, readDirListsEntriesAsTheyAre) {
  spit(file("a"), "1");
  spit(file(".hidden"), "2");
  spit(file("\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xa6"), "3");  // outside every narrow code page
  makeDirs(file("sub"));

  std::vector<dirEntry> all;
  ASSERT_TRUE(readDir(dir, false, false, &all));
  EXPECT_EQ(sortedNames(all),
            (std::vector<std::string>{".hidden", "a", "sub", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xa6"}));
  for (auto& e : all) {
    SCOPED_TRACE(e.name);
    // Every entry here comes with its kind known from the listing itself.
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.info.kind, e.name == "sub" ? fileKind::dir : fileKind::file);
  }
  std::vector<dirEntry> visible;
  ASSERT_TRUE(readDir(dir, true, false, &visible));
  EXPECT_EQ(sortedNames(visible), (std::vector<std::string>{"a", "sub", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xa6"}));
  // Listing a plain file or a missing path fails rather than returning an empty list.
  EXPECT_FALSE(readDir(file("a"), true, true, &visible));
  EXPECT_FALSE(readDir(file("missing"), true, true, &visible));
}

// What a shared folder offers and the list shows: the user's files, not what Explorer keeps in
// every folder it has shown (desktop.ini, Thumbs.db), nor dot-files.
TEST_F(filesTest, readDirLeavesOutWhatIsNotTheUsersContent) {
  // (in any case: Explorer's own files are named either way)
  for (const char* name : {"Desktop.INI", "THUMBS.DB", ".hidden", "photo.jpg", "my desktop.ini", "Thumbs.db.jpg"})
    spit(file(name), "x");
  // Explorer's files are matched whole and in any case, so names that only contain them ("my
  // desktop.ini", "Thumbs.db.jpg") remain in the list.
  std::vector<dirEntry> seen;
  ASSERT_TRUE(readDir(dir, true, true, &seen));
  EXPECT_EQ(sortedNames(seen), (std::vector<std::string>{"Thumbs.db.jpg", "my desktop.ini", "photo.jpg"}));
  ASSERT_TRUE(readDir(dir, false, true, &seen));
  EXPECT_EQ(seen.size(), 6u) << "everything, when asked for everything";
}

TEST_F(filesTest, readDirNeverGoesThroughALinkWhenAsked) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  makeDirs(file("sub"));
  spit(file("sub/inner"), "3");
  fs::create_directory_symlink("sub", fsPath(file("link")));

  std::vector<dirEntry> all;
  ASSERT_TRUE(readDir(dir, false, false, &all));
  EXPECT_EQ(sortedNames(all), (std::vector<std::string>{"link", "sub"}));
  // The link is listed as a link, not as the folder it points to, so the listing never followed
  // it.
  for (auto& e : all) EXPECT_EQ(e.info.kind, e.name == "link" ? fileKind::link : fileKind::dir) << e.name;
  std::vector<dirEntry> visible;
  // With the third argument false, a folder reached through a link is refused. With it true, the
  // listing goes through to the folder's contents.
  EXPECT_FALSE(readDir(file("link"), true, false, &visible)) << "a folder reached through a link";
  ASSERT_TRUE(readDir(file("link"), true, true, &visible));
  EXPECT_EQ(sortedNames(visible), std::vector<std::string>{"inner"});
}

TEST_F(filesTest, positionalWritesAndReadsWithReservedSpace) {
  osFile f = createFile(file("part"));
  ASSERT_NE(f, kNoFile);
  ASSERT_TRUE(reserveSpace(f, 10));
  // With 10 bytes reserved, only 4 bytes of "world" are written at offset 6, so the file reads
  // "hello worl" and its size stays 10.
  ASSERT_TRUE(writeAt(f, 6, "world", 4));
  ASSERT_TRUE(writeAt(f, 0, "hello ", 6));
  ASSERT_TRUE(closeFile(f));

  fileInfo info;
  f = openForReading(file("part"), &info);
  ASSERT_NE(f, kNoFile);
  EXPECT_EQ(info.kind, fileKind::file);
  EXPECT_EQ(info.size, 10);
  char buf[16];
  // A read from offset 3 asks for 16 bytes but gets the 7 that remain. A read at offset 10, the
  // end of the file, returns 0.
  EXPECT_EQ(readAt(f, 3, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "lo worl");
  EXPECT_EQ(readAt(f, 10, buf, sizeof buf), 0);
  EXPECT_TRUE(closeFile(f));

  EXPECT_EQ(openForReading(file("missing"), &info), kNoFile);
}

// A pipe put where a file was: the open answers at once, and the caller sees it is no file.
TEST_F(filesTest, openingAPipeNeverWaitsForAWriter) {
  if (!fifosInFolders()) GTEST_SKIP() << "no named pipes in folders here";
  ASSERT_TRUE(makeFifo(file("pipe")));
  // The open runs on its own thread, so a blocking open shows up as a timeout instead of hanging
  // the test.
  auto opened = std::async(std::launch::async, [&] {
    fileInfo pi;
    osFile p = openForReading(file("pipe"), &pi);
    if (p != kNoFile) closeFile(p);
    return pi.kind;
  });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waits for a writer";
    // Releasing the pipe lets the stuck open return, so that get() below can finish.
    releaseFifo(file("pipe"));  // so that the test ends
  }
  // The caller learns that the path is no regular file from its kind, which is other.
  EXPECT_EQ(opened.get(), fileKind::other);
}

}  // namespace
