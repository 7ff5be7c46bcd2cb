// The Windows twins of the platform seam where Windows differs from the other platform: names
// outside the narrow code page, moves and replacements while others hold the file open, the
// readiness set built on WSAPoll, the change watch, and BCrypt. Built for Windows only and run
// under Wine.
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "testutil.h"
#include "platform/watch.h"
#include "platform/wintext.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

using seamTest = dataDirTest;

// One report from the set, through the one call every twin of the readiness set has.
bool waitOne(const osReadySet& rs, std::chrono::milliseconds timeout, uint64_t* key) {
  return readyWaitMany(rs, timeout, key, 1) == 1;
}

TEST_F(seamTest, namesOutsideTheCodePageRoundTrip) {
  const std::string name = "été 📦 данные.bin";
  osFile f = createFile(file(name));
  ASSERT_NE(f, kNoFile);
  ASSERT_TRUE(writeAt(f, 0, "hello", 5));
  ASSERT_TRUE(closeFile(f));

  std::vector<dirEntry> entries;
  ASSERT_TRUE(readDir(dir, true, true, &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(entries[0].info.kind, fileKind::file);
  EXPECT_EQ(entries[0].info.size, 5);

  fileInfo info;
  osFile r = openForReading(file(name), &info);
  ASSERT_NE(r, kNoFile);
  char buf[8] = {};
  EXPECT_EQ(readAt(r, 1, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  closeFile(r);

  std::string canon;
  ASSERT_TRUE(canonicalPath(dir + "/./" + name, &canon));
  EXPECT_EQ(canon.find('\\'), std::string::npos) << canon;
  EXPECT_TRUE(canon.ends_with("/" + name)) << canon;
  EXPECT_EQ(canon.rfind("//?/", 0), std::string::npos) << canon;
}

// Explorer shows what Linux file managers hide unless it carries the hidden attribute: the
// program's own dot-files get it, the user's files do not, and what the system hides (or keeps
// for itself) is never listed as content.
TEST_F(seamTest, ownFilesAreHiddenAndHiddenFilesAreNoContent) {
  for (const char* name : {".settings.json", "photo.jpg", "notes.txt"}) {
    osFile f = createFile(file(name));
    ASSERT_NE(f, kNoFile) << name;
    ASSERT_TRUE(closeFile(f));
  }
  auto attrs = [&](const char* name) { return GetFileAttributesW(wide(file(name)).c_str()); };
  EXPECT_TRUE(attrs(".settings.json") & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(attrs("photo.jpg") & FILE_ATTRIBUTE_HIDDEN);
  // a second creation of a hidden file empties it as the first did
  osFile again = createFile(file(".settings.json"));
  ASSERT_NE(again, kNoFile) << "a hidden file can be created anew";
  closeFile(again);

  // a partial upload is the program's own until it is saved under the user's name
  osFile part = createFile(file(".0a1b.part"));
  ASSERT_NE(part, kNoFile);
  ASSERT_TRUE(closeFile(part));
  ASSERT_EQ(moveNoReplace(file(".0a1b.part"), file("song.mp3")), moveResult::moved);
  EXPECT_FALSE(attrs("song.mp3") & FILE_ATTRIBUTE_HIDDEN) << "a saved upload is the user's file";
  part = createFile(file(".0a1c.part"));
  ASSERT_NE(part, kNoFile);
  ASSERT_TRUE(closeFile(part));
  ASSERT_TRUE(replaceFile(file(".0a1c.part"), file("song.mp3")));
  EXPECT_FALSE(attrs("song.mp3") & FILE_ATTRIBUTE_HIDDEN);

  ASSERT_TRUE(SetFileAttributesW(wide(file("notes.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN));
  std::vector<dirEntry> entries;
  ASSERT_TRUE(readDir(dir, true, true, &entries));
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"photo.jpg", "song.mp3"}));
}

TEST_F(seamTest, movesAndReplacementsWhileAReaderHoldsTheFile) {
  spit(file("to"), "old");
  spit(file("from"), "new");
  spit(file("other"), "x");
  // a download in progress holds the target open
  osFile reader = openForReading(file("to"), nullptr);
  ASSERT_NE(reader, kNoFile);
  EXPECT_EQ(moveNoReplace(file("from"), file("to")), moveResult::taken);
  EXPECT_EQ(slurp(file("to")), "old");
  // Windows 10 replaces it (the reader keeps what it opened); where only the classic move exists
  // (Wine, older systems) the replacement fails and nothing is lost
  if (replaceFile(file("from"), file("to"))) {
    EXPECT_EQ(slurp(file("to")), "new");
  } else {
    EXPECT_EQ(slurp(file("to")), "old");
    EXPECT_EQ(slurp(file("from")), "new");
  }
  EXPECT_EQ(moveNoReplace(file("other"), file("fresh")), moveResult::moved);
  EXPECT_EQ(moveNoReplace(file("missing"), file("fresh2")), moveResult::failed);
  // the reader still reads what it opened
  char buf[4] = {};
  EXPECT_EQ(readAt(reader, 0, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  closeFile(reader);
  if (statPath(file("from"), true, nullptr) == pathState::exists) {
    EXPECT_TRUE(replaceFile(file("from"), file("to")));
  }
  EXPECT_EQ(slurp(file("to")), "new");
  EXPECT_TRUE(removeFile(file("to")));
  EXPECT_EQ(statPath(file("to"), true, nullptr), pathState::absent);
}

TEST_F(seamTest, reservedFileTakesWritesFromManyThreadsAtTheirOffsets) {
  constexpr int kThreads = 4, kPiece = 64 * 1024;
  osFile f = createFile(file("big"));
  ASSERT_NE(f, kNoFile);
  ASSERT_TRUE(reserveSpace(f, kThreads * kPiece));
  fileInfo info;
  ASSERT_EQ(statPath(file("big"), true, &info), pathState::exists);
  EXPECT_EQ(info.size, kThreads * kPiece);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::string piece(kPiece, static_cast<char>('a' + t));
      // back to front, so that no write extends the file
      if (writeAt(f, static_cast<int64_t>(kThreads - 1 - t) * kPiece, piece.data(), piece.size())) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kThreads);
  EXPECT_TRUE(syncFile(f));
  closeFile(f);
  std::string all = slurp(file("big"));
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPiece));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(all[static_cast<size_t>(kThreads - 1 - t) * kPiece], static_cast<char>('a' + t));

  std::string tmpl = file(".tmpXXXXXX");
  osFile a = createTemporary(&tmpl);
  std::string other = file(".tmpXXXXXX");
  osFile b = createTemporary(&other);
  ASSERT_NE(a, kNoFile);
  ASSERT_NE(b, kNoFile);
  EXPECT_NE(tmpl, other);
  EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
  closeFile(a);
  closeFile(b);

  EXPECT_EQ(makeDirsBelow(dir, "x/y/z"), makeDirsResult::made);
  EXPECT_EQ(statPath(file("x/y/z"), false, &info), pathState::exists);
  EXPECT_EQ(info.kind, fileKind::dir);
  EXPECT_EQ(makeDirsBelow(dir, "big/below"), makeDirsResult::failed);
}

TEST_F(seamTest, readinessSetReportsEachWatchOnceToOneWaiter) {
  std::string err;
  osSocket l = listenTCP("127.0.0.1", 0, &err);
  ASSERT_NE(l, kNoSocket) << err;
  int port = boundPort(l);
  int clients[2] = {connectTo(port), connectTo(port)};
  osSocket served[2];
  for (auto& s : served) {
    acceptFailure why;
    s = acceptConnection(l, &why, &err);
    ASSERT_NE(s, kNoSocket) << err;
  }
  osReadySet rs = readySetOpen(&err);
  ASSERT_NE(rs.poll, -1) << err;

  // waiters already blocked must hear of sockets armed after they began to wait
  std::atomic<int> heard{0}, waiting{0};
  std::atomic<uint64_t> keys{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      uint64_t key = 0;
      ++waiting;
      if (waitOne(rs, 3000ms, &key)) {
        ++heard;
        keys |= key;
      }
    });
  EXPECT_TRUE(waitUntil(2s, [&] { return waiting == 3; }));
  // No call tells that a thread has gone on from there into its wait: it is given this long.
  constexpr auto kIntoTheWait = 20ms;
  std::this_thread::sleep_for(kIntoTheWait);
  ASSERT_TRUE(readyArm(rs, served[0], 1));
  ASSERT_TRUE(readyArm(rs, served[1], 2));
  ASSERT_TRUE(sendRaw(clients[0], "a"));
  ASSERT_TRUE(sendRaw(clients[1], "b"));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(heard, 2) << "each socket once, to one waiter";
  EXPECT_EQ(keys, 3u);

  // reported means unwatched: more bytes are not reported until armed again
  uint64_t key = 0;
  ASSERT_TRUE(sendRaw(clients[0], "c"));
  EXPECT_FALSE(waitOne(rs, 200ms, &key));
  ASSERT_TRUE(readyArm(rs, served[0], 7));
  EXPECT_TRUE(waitOne(rs, 2000ms, &key));
  EXPECT_EQ(key, 7u);

  // a wake-up ends one wait without a report, even one that has not begun
  readyWake(rs);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitOne(rs, 5000ms, &key));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // a stopped listener's accept fails for good instead of waiting
  stopListening(l);
  acceptFailure why = acceptFailure::none;
  EXPECT_EQ(acceptConnection(l, &why, &err), kNoSocket);
  EXPECT_EQ(why, acceptFailure::fatal);

  readySetClose(rs);
  for (auto s : served) closeSocket(s);
  for (int c : clients) closeConnection(c);
  closeSocket(l);
}

TEST_F(seamTest, watchHearsVisibleChangesAndNotDotFiles) {
  folderWatchPtr w = watchFolder(dir);
  ASSERT_TRUE(w);
  EXPECT_FALSE(folderChanged(*w));
  spit(file(".partial"), "x");
  std::this_thread::sleep_for(kWatchDelivery);
  EXPECT_FALSE(folderChanged(*w)) << "a dot-file is never listed";
  spit(file("seen.txt"), "x");
  EXPECT_TRUE(waitUntil(2000ms, [&] { return folderChanged(*w); }));
  // the rest of that write may come a moment later, in pieces: let it in, then expect silence
  std::this_thread::sleep_for(kWatchDelivery);
  folderChanged(*w);
  std::this_thread::sleep_for(kWatchDelivery);
  EXPECT_FALSE(folderChanged(*w)) << "reported once";
}

TEST_F(seamTest, sha256AndRandomBytes) {
  sha256Hash h = sha256Begin();
  sha256Add(h, "a");
  sha256Add(h, "bc");
  EXPECT_EQ(sha256Hex(h), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unsigned char a[32] = {}, b[32] = {};
  randomBytes(a, sizeof a);
  randomBytes(b, sizeof b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

}  // namespace
