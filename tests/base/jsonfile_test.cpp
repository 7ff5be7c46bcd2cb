/*
 * These tests cover the JSON and file helpers: how jsonText escapes strings and orders keys for
 * json and ojson, and that appendJSONString writes the same text. writeFileAtomic must replace
 * content with an exact mode and leave nothing behind when it fails. Leftover temporaries are
 * removed only when their names match the pattern. File tests run inside dataDirTest's folder
 * through file(), slurp() and spit(), and the last test drives saveCoalesced from eight threads at
 * once.
 */
#include "base/jsonfile.h"
#include "testutil.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/stat.h>

using namespace kivo;

namespace fs = std::filesystem;

namespace {

// One escaping case: a label for SCOPED_TRACE, the raw input, and the expected output.
struct escapeCase {
  const char* name;
  std::string in;
  std::string want;  // the compact JSON text of the string
};

TEST(jsonText, escapesCharactersThatCouldEndAScriptOrLineAndRepairsUTF8) {
  const escapeCase cases[] = {
      {"html specials", "<script>a&b</script>", R"("\u003cscript\u003ea\u0026b\u003c/script\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other non-ASCII stays raw", "caf\u00e9 \u2027\u202a", "\"caf\u00e9 \u2027\u202a\""},
      {"invalid byte replaced", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"cut-off separator is not a separator", "x\xe2\x80", "\"x\xef\xbf\xbd\""},
      {"quote and control characters", "\"\n\x01", R"("\"\n\u0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonText(json(c.in)), c.want);
    EXPECT_EQ(jsonText(ojson(c.in)), c.want);
  }
}

TEST(jsonText, appendJSONStringWritesWhatJsonTextWrites) {
  const std::string cases[] = {"",         "plain name.jpg", "a\"b\\c",     "<script>&</script>", "tab\there",
                               "caf\xc3\xa9",  "\xe2\x80\xa8",   "bad \xff byte", std::string("nul\0x", 5), "~!@#$%^*()"};
  // The output starts empty, so what is appended must equal jsonText's whole text; the "nul" case
  // is built with length 5 to keep its NUL byte.
  for (auto const& s : cases) {
    std::string out;
    appendJSONString(out, s);
    EXPECT_EQ(out, jsonText(json(s))) << s;
  }
}

TEST(jsonText, escapesObjectKeysToo) {
  json v = json::object();
  v["<k>"] = "&";
  EXPECT_EQ(jsonText(v), R"({"\u003ck\u003e":"\u0026"})");
}

// json keeps keys in byte order, so "Alpha" comes before "beta" and "zeta", while ojson keeps
// insertion order; the second argument of 2 gives a two-space indent with ": " after keys.
TEST(jsonText, mapsSortKeysRecordsKeepFieldOrder) {
  json sorted = json::object();
  ojson ordered = ojson::object();
  for (const char* k : {"zeta", "Alpha", "beta"}) {
    sorted[k] = 1;
    ordered[k] = 1;
  }
  EXPECT_EQ(jsonText(sorted), R"({"Alpha":1,"beta":1,"zeta":1})");
  EXPECT_EQ(jsonText(ordered), R"({"zeta":1,"Alpha":1,"beta":1})");
  EXPECT_EQ(jsonText(ordered, 2), "{\n  \"zeta\": 1,\n  \"Alpha\": 1,\n  \"beta\": 1\n}");
}

class writeFileAtomicTest : public dataDirTest {
 protected:
  // Sorted, so the expected lists do not depend on the order the directory yields; an extra name
  // means a temporary was left.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(writeFileAtomicTest, replacesContentAndLeavesNoTemporary) {
  ASSERT_TRUE(writeFileAtomic(file("a.json"), "first, and longer", 0644));
  // The shorter second write must not keep the tail of the first.
  ASSERT_TRUE(writeFileAtomic(file("a.json"), "second", 0644));
  EXPECT_EQ(slurp(file("a.json")), "second");
  // Empty content and a dot-name are both written.
  ASSERT_TRUE(writeFileAtomic(file(".b"), "", 0644));
  EXPECT_EQ(slurp(file(".b")), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{".b", "a.json"}));
}

TEST_F(writeFileAtomicTest, setsExactlyTheModeWhateverTheUmask) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  // With umask 077 a file opened with mode 0644 would come out 0600, so the exact mode has to be
  // set apart from the umask.
  mode_t old = umask(077);
  for (mode_t mode : {0644, 0600, 0755}) {
    SCOPED_TRACE(mode);
    // Twice: a replaced file must not keep the old file's mode.
    ASSERT_TRUE(writeFileAtomic(file("m"), "x", mode == 0600 ? 0644 : 0600));
    ASSERT_TRUE(writeFileAtomic(file("m"), "x", mode));
    struct stat st{};
    ASSERT_EQ(stat(file("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  umask(old);
}

TEST_F(writeFileAtomicTest, failsCleanly) {
  // The parent folder is missing.
  EXPECT_FALSE(writeFileAtomic(file("missing/x.json"), "data", 0644));
  // A folder in the way: the rename fails after the temporary was written.
  fs::create_directory(file("taken"));
  spit(file("taken/inside"), "keep");
  EXPECT_FALSE(writeFileAtomic(file("taken"), "data", 0644));
  EXPECT_EQ(slurp(file("taken/inside")), "keep");
  // Only the folder remains: no temporary beside it.
  EXPECT_EQ(entries(), (std::vector<std::string>{"taken"}));
}

TEST_F(writeFileAtomicTest, leftoverTemporariesAreRemovedAndNothingElse) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".shared.json.tmpAb3xY9", true},
      {".hidden.json.tmp000000", true},
      {".kivo_key.tmpzzzzzz", true},
      {".a.tmpQWERTY", true},
      {".shared.json", false},
      {".shared.json.tmpAb3xY", false},    // five characters: not one of ours
      {".shared.json.tmpAb3xY9Z", false},  // seven
      {".shared.json.tmpAb-xY9", false},
      {"shared.json.tmpAb3xY9", false},    // not a dot-file: the user's
      {".tmpAb3xY9", false},
      {".42.part", false},
      {"photo.jpg", false},
  };
  // From the table, a file is removed only if it is a dot-name with something before ".tmp" and
  // exactly six letters or digits after it. ".tmpAb3xY9" is kept because nothing comes before
  // ".tmp".
  for (const auto& c : cases) spit(file(c.name), "x");
  fs::create_directory(file(".dir.json.tmpAb3xY9"));               // a folder is never ours
  fs::create_symlink(file("photo.jpg"), file(".ln.json.tmpAb3xY9"));  // nor a link
  spit(file(".settings.json"), "{}");
  removeLeftoverTemporaries(dir);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(file(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(file(".dir.json.tmpAb3xY9")));
  EXPECT_TRUE(fs::is_symlink(file(".ln.json.tmpAb3xY9")));
  EXPECT_TRUE(fs::exists(file(".settings.json")));
}

TEST_F(dataDirTest, readFileReadsWholeBinaryFilesAndReportsMissingOnes) {
  // The NUL at 5 and the FF at the last byte show the read is binary and whole, across more than
  // one buffer.
  std::string big(200000, 'x');
  big[5] = '\0';
  big[199999] = '\xff';
  spit(file("big"), big);
  // On failure got must keep its "stale" value, for a missing file and for a folder alike.
  std::string got = "stale";
  ASSERT_TRUE(readFile(file("big"), &got));
  EXPECT_EQ(got, big);
  got = "stale";
  EXPECT_FALSE(readFile(file("nothing"), &got));
  EXPECT_FALSE(readFile(dir, &got));
  EXPECT_EQ(got, "stale");
}

// Many threads change a store at once: the writes they cause overlap, yet the file ends with the
// newest state, and no thread writes while another does.
TEST_F(dataDirTest, saveCoalescedEndsWithTheNewestStateAndNeverWritesTwiceAtOnce) {
  fileSaver saver;
  std::mutex storeMu;
  int value = 0;  // the store, guarded by storeMu
  // inside counts producers running now, most the highest count seen, writes the number of
  // producers called.
  std::atomic<int> inside{0}, most{0}, writes{0};
  auto change = [&] {
    {
      std::lock_guard lk(storeMu);
      ++value;
    }
    saveCoalesced(saver, file("store.json"), 0644, [&] {
      int now = ++inside;
      most = std::max(most.load(), now);
      ++writes;
      std::string text;
      {
        std::lock_guard lk(storeMu);
        text = std::to_string(value);
      }
      --inside;
      return text;
    });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) change();
    });
  for (auto& t : threads) t.join();
  // Eight threads with 50 changes each make 400, and the file must hold the last value.
  EXPECT_EQ(slurp(file("store.json")), "400");
  EXPECT_EQ(most.load(), 1);
  // Overlapping changes may share one write, so there are at most 400.
  EXPECT_LE(writes.load(), 400);
  change();
  EXPECT_EQ(slurp(file("store.json")), "401") << "a lone change is written before its call returns";
}

}  // namespace
