// The file side of the platform seam: what every twin must answer the same way, because the stores
// decide on it (free names, moves that never replace, listings that never follow links).
#include "files.h"
#include "watch.h"
#include "testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace {

using filesTest = dataDirTest;

// statPath tells apart "absent" (the path could still be made) from "impossible" (no entry could
// ever be there). The setup gives a file with a known modification time, a folder, a link to the
// file and a link to nothing.
TEST_F(filesTest, statPathTellsWhatIsThereAndWhetherSomethingCouldBe) {
  spit(file("a.txt"), "12345");
  // The first entry leaves the access time alone (UTIME_OMIT), and the second sets the
  // modification time to 1700000000 s plus 123456789 ns. That is read back below as mtimeNs
  // 1700000000 × 10^9 + 123456789 = 1700000000123456789.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file("a.txt").c_str(), times, 0), 0);
  mkdir(file("dir").c_str(), 0755);
  // The link target is relative, so it resolves inside the test folder to a.txt.
  ASSERT_EQ(symlink("a.txt", file("link").c_str()), 0);
  ASSERT_EQ(symlink("missing", file("dangling").c_str()), 0);

  // Following a dangling link gives absent, and a missing parent folder is still absent. A path
  // below a regular file, or a 300-character name, is expected to be impossible rather than
  // absent.
  struct {
    std::string path;
    bool follow;
    pathState want;
    fileKind kind;
  } cases[] = {
      {"a.txt", true, pathState::exists, fileKind::file},
      {"dir", true, pathState::exists, fileKind::dir},
      {"link", true, pathState::exists, fileKind::file},
      {"link", false, pathState::exists, fileKind::link},
      {"dangling", false, pathState::exists, fileKind::link},
      {"dangling", true, pathState::absent, fileKind::other},
      {"nothing", false, pathState::absent, fileKind::other},
      {"dir/nothing/below", false, pathState::absent, fileKind::other},
      {"a.txt/below", false, pathState::impossible, fileKind::other},
      {std::string(300, 'n'), false, pathState::impossible, fileKind::other},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go into the trace, so the 300-character name does not flood
    // failure output.
    SCOPED_TRACE(c.path.substr(0, 20) + (c.follow ? " followed" : ""));
    fileInfo info;
    EXPECT_EQ(statPath(file(c.path), c.follow, &info), c.want);
    // For absent and impossible results the info is not checked, because only the state is
    // meaningful then.
    if (c.want == pathState::exists) {
      EXPECT_EQ(info.kind, c.kind);
    }
  }
  fileInfo info;
  // Without following, a plain file still reports its own size, which is 5 bytes for "12345".
  ASSERT_EQ(statPath(file("a.txt"), false, &info), pathState::exists);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mtimeNs, 1700000000123456789);
}

// moveNoReplace answers taken when the target name is in use and leaves both files as they were.
// It answers moved when the name is free, and failed when the source is gone.
TEST_F(filesTest, movesReplaceOnlyWhenAskedTo) {
  spit(file("from"), "new");
  spit(file("to"), "old");
  EXPECT_EQ(moveNoReplace(file("from"), file("to")), moveResult::taken);
  EXPECT_EQ(slurp(file("to")), "old");
  EXPECT_EQ(slurp(file("from")), "new");
  ASSERT_EQ(symlink("missing", file("dangling").c_str()), 0);
  // The dangling link is taken even though its target does not exist, so the check looks at the
  // entry itself and does not follow it.
  EXPECT_EQ(moveNoReplace(file("from"), file("dangling")), moveResult::taken) << "a dangling link is an entry";

  EXPECT_EQ(moveNoReplace(file("from"), file("free")), moveResult::moved);
  EXPECT_EQ(slurp(file("free")), "new");
  // A null info pointer is accepted when only the state is wanted.
  EXPECT_EQ(statPath(file("from"), false, nullptr), pathState::absent);
  EXPECT_EQ(moveNoReplace(file("from"), file("other")), moveResult::failed);

  // Unlike moveNoReplace, replaceFile overwrites the existing "to".
  EXPECT_TRUE(replaceFile(file("free"), file("to")));
  EXPECT_EQ(slurp(file("to")), "new");
  EXPECT_TRUE(removeFile(file("to")));
  // A second removal of the same name reports false.
  EXPECT_FALSE(removeFile(file("to")));

  // The intermediate folders x and x/y are created along the way.
  makeDirs(file("x/y/z"));
  EXPECT_EQ(statPath(file("x/y/z"), false, nullptr), pathState::exists);
}

// The second argument of readDir drops dot-names. The third allows the folder itself to be reached
// through a link.
TEST_F(filesTest, readDirListsEntriesAsTheyAreAndNeverThroughALinkWhenAsked) {
  spit(file("a"), "1");
  spit(file(".hidden"), "2");
  mkdir(file("sub").c_str(), 0755);
  ASSERT_EQ(symlink("sub", file("link").c_str()), 0);

  // Names are sorted because the test does not rely on the order readDir returns.
  auto names = [](const std::vector<dirEntry>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<dirEntry> all;
  ASSERT_TRUE(readDir(dir, false, false, &all));
  EXPECT_EQ(names(all), (std::vector<std::string>{".hidden", "a", "link", "sub"}));
  for (auto& e : all) {
    SCOPED_TRACE(e.name);
    // Each entry comes back with its kind known, and the link is reported as a link, not as the
    // folder it points to.
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.info.kind, e.name == "link" ? fileKind::link : e.name == "sub" ? fileKind::dir : fileKind::file);
  }
  std::vector<dirEntry> visible;
  ASSERT_TRUE(readDir(dir, true, false, &visible));
  EXPECT_EQ(names(visible), (std::vector<std::string>{"a", "link", "sub"}));

  spit(file("sub/inner"), "3");
  // With links not allowed, listing a folder path that is a link fails, even though the folder
  // holds a file.
  EXPECT_FALSE(readDir(file("link"), true, false, &visible)) << "a folder reached through a link";
  ASSERT_TRUE(readDir(file("link"), true, true, &visible));
  EXPECT_EQ(names(visible), std::vector<std::string>{"inner"});
  // Even with links allowed, a regular file or a missing path is not a listable folder.
  EXPECT_FALSE(readDir(file("a"), true, true, &visible));
  EXPECT_FALSE(readDir(file("missing"), true, true, &visible));
}

// The space is reserved first and the writes land out of order: 4 bytes of "world" at offset 6,
// then "hello " at 0. The file therefore reads "hello worl", 10 bytes long.
TEST_F(filesTest, positionalWritesAndReadsWithReservedSpace) {
  osFile f = createFile(file("part"));
  ASSERT_NE(f, kNoFile);
  ASSERT_TRUE(reserveSpace(f, 10));
  ASSERT_TRUE(writeAt(f, 6, "world", 4));
  ASSERT_TRUE(writeAt(f, 0, "hello ", 6));
  ASSERT_TRUE(closeFile(f));

  fileInfo info;
  f = openForReading(file("part"), &info);
  ASSERT_NE(f, kNoFile);
  EXPECT_EQ(info.kind, fileKind::file);
  EXPECT_EQ(info.size, 10);
  char buf[16];
  // Asking for 16 bytes at offset 3 of a 10-byte file returns only the 7 that remain, "lo worl".
  EXPECT_EQ(readAt(f, 3, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "lo worl");
  // Reading at the end returns 0, which is distinct from an error.
  EXPECT_EQ(readAt(f, 10, buf, sizeof buf), 0);
  EXPECT_TRUE(closeFile(f));

  EXPECT_EQ(openForReading(file("missing"), &info), kNoFile);
  // a pipe put where a file was: the open answers at once, and the caller sees it is no file
  ASSERT_EQ(mkfifo(file("pipe").c_str(), 0644), 0);
  // The open runs on another thread because opening a FIFO for reading can block until a writer
  // appears. That lets the test time it out after 5 seconds.
  auto opened = std::async(std::launch::async, [&] {
    fileInfo pi;
    osFile p = openForReading(file("pipe"), &pi);
    if (p != kNoFile) closeFile(p);
    return pi.kind;
  });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waits for a writer";
    // A non-blocking write-side open succeeds while a reader is blocked, which releases that
    // reader. The descriptor is then closed at once.
    close(open(file("pipe").c_str(), O_WRONLY | O_NONBLOCK));  // lets it go, so the test ends
  }
  EXPECT_EQ(opened.get(), fileKind::other);
}

TEST_F(filesTest, aWatchReportsVisibleChangesOnly) {
  folderWatchPtr w = watchFolder(dir);
  ASSERT_TRUE(w);
  // A fresh watch reports nothing until the folder changes.
  EXPECT_FALSE(folderChanged(*w));
  spit(file(".abc.part"), "x");
  // Dot-files in the folder do not count as changes.
  EXPECT_FALSE(folderChanged(*w)) << "the program's own dot-files";
  spit(file("new.txt"), "x");
  EXPECT_TRUE(folderChanged(*w));
  // Each change is reported once, then the flag clears.
  EXPECT_FALSE(folderChanged(*w)) << "told once";
  // Rewriting an existing visible file with new content counts as a change.
  spit(file("new.txt"), "longer");
  EXPECT_TRUE(folderChanged(*w));
  ASSERT_EQ(rename(file("new.txt").c_str(), file(".gone").c_str()), 0);
  // Renaming to a dot-name still counts, because a visible name disappeared.
  EXPECT_TRUE(folderChanged(*w)) << "a visible name went away";

  std::string sub = file("sub");
  mkdir(sub.c_str(), 0755);
  folderWatchPtr s = watchFolder(sub);
  ASSERT_TRUE(s);
  EXPECT_FALSE(folderChanged(*s));
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  // Removing the watched folder itself is reported as a change.
  EXPECT_TRUE(folderChanged(*s)) << "the folder itself went";
  // Watching a missing folder gives an empty pointer.
  EXPECT_FALSE(watchFolder(file("missing")));
}

}  // namespace
