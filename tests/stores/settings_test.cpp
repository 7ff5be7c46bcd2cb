// The settings and the statistics: reading their records, their files, and their routes.
#include "base/globals.h"
#include "platform/files.h"
#include "stores/settings.h"
#include "testutil.h"

#include <ctime>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace kivo;

// Lets googletest print a settings or stats record in a failure message as its encoded JSON.
void PrintTo(const settingsT& s, std::ostream* o) { *o << encodeSettings(s); }
void PrintTo(const statsT& s, std::ostream* o) { *o << encodeStats(s); }

namespace {

// The int64 extremes, used for boundary cases of parsing and encoding.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A depth of 3 gives "[[[]]]"; a merge of such deep nesting must leave the record unchanged.
std::string deeplyNested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A record with the given choices and the defaults for the rest.
settingsT record(bool onboarded, bool clipboard, bool notify = true, std::string theme = "system", std::string name = "",
                 std::string folder = "") {
  // record(false, true) equals settingsT{}, as the "colour" case below relies on: the defaults are
  // onboarded false, clipboard true, notify true, theme "system", and an empty name and folder.
  settingsT s;
  s.onboarded = onboarded;
  s.clipboard = clipboard;
  s.notify = notify;
  s.theme = std::move(theme);
  s.name = std::move(name);
  s.folder = std::move(folder);
  return s;
}

// start is the record before mergeSettings and want is what it must be afterwards.
struct settingsCase {
  std::string text;
  settingsT start;
  settingsT want;
};

TEST(mergeSettings, takesOnlyBooleansOfItsOwnKeys) {
  const settingsT defaults{}, flipped = record(true, false);
  // A key with a value of the wrong type, an unknown theme, a name holding a tab, or a key in
  // other letter case is skipped while the other keys of the same text still apply. A text that is
  // not one whole JSON object, whether malformed, truncated, followed by extra text or too deeply
  // nested, leaves the record as it started.
  const std::vector<settingsCase> cases = {
      {R"({"onboarded":true})", defaults, record(true, true)},
      {R"({"clipboard":false})", defaults, record(false, false)},
      {R"({"clipboard":true})", flipped, record(true, true)},
      {R"({"onboarded":false,"clipboard":true,"colour":"dark"})", flipped, defaults},
      {R"({"theme":"dark","notify":false,"name":"Desk","folder":"/srv/in"})", defaults,
       record(false, true, false, "dark", "Desk", "/srv/in")},
      {R"({"theme":"blue","notify":"no","name":"a\tb","folder":7})", defaults, defaults},
      {R"({"theme":"light","name":""})", record(false, true, true, "dark", "Desk"), record(false, true, true, "light", "")},
      {R"({"onboarded":"yes","clipboard":true})", flipped, record(true, true)},
      {R"({"onboarded":1,"clipboard":null})", flipped, flipped},
      {R"({"Onboarded":false,"CLIPBOARD":true})", flipped, flipped},
      {R"({})", flipped, flipped},
      {R"([{"onboarded":false}])", flipped, flipped},
      {R"(true)", flipped, flipped},
      {R"({"onboarded":false)", flipped, flipped},
      {R"({"onboarded":false} x)", flipped, flipped},
      {"not json", flipped, flipped},
      {"", flipped, flipped},
      {deeplyNested(30000), flipped, flipped},
      {std::string(65536, '['), flipped, flipped},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters so the bracket cases do not flood the output.
    SCOPED_TRACE(c.text.substr(0, 60));
    settingsT s = c.start;
    mergeSettings(s, c.text);
    EXPECT_EQ(s, c.want);
  }
}

struct statsCase {
  std::string text;
  statsT want;
};

TEST(mergeStats, takesOnlyIntegersThatFitInSixtyFourBits) {
  // Fields in order toPhoneBytes, toPhoneFiles, fromPhoneBytes, fromPhoneFiles, since, matching
  // the encoded order below.
  const statsT start{1, 2, 3, 4, 5};
  // Negative values and the exact int64 limits are taken; 9223372036854775808, one past the
  // maximum, 2^64, fractions, exponent forms, 2.0, strings, booleans, null and arrays all leave
  // start as it was. An unknown key such as "extra" is ignored.
  const statsCase cases[] = {
      {R"({"toPhoneBytes":10,"toPhoneFiles":20,"fromPhoneBytes":30,"fromPhoneFiles":40,"since":50})",
       {10, 20, 30, 40, 50}},
      {R"({"toPhoneFiles":7})", {1, 7, 3, 4, 5}},
      {R"({"since":0,"extra":9})", {1, 2, 3, 4, 0}},
      {R"({"toPhoneBytes":-8})", {-8, 2, 3, 4, 5}},
      {R"({"toPhoneBytes":9223372036854775807})", {kMax, 2, 3, 4, 5}},
      {R"({"toPhoneBytes":-9223372036854775808})", {kMin, 2, 3, 4, 5}},
      {R"({"toPhoneBytes":9223372036854775808})", start},
      {R"({"toPhoneBytes":18446744073709551616})", start},
      {R"({"toPhoneBytes":1.5,"toPhoneFiles":1e3,"fromPhoneBytes":2.0})", start},
      {R"({"toPhoneBytes":"9","toPhoneFiles":true,"fromPhoneBytes":null,"since":[1]})", start},
      {R"({"toPhoneBytes":9,"since":)", start},
      {R"([1,2,3,4,5])", start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    statsT s = start;
    mergeStats(s, c.text);
    EXPECT_EQ(s, c.want);
  }
}

TEST(encode, compactFieldOrderNoLineFeed) {
  // The expected texts fix the key order and show no spaces and no trailing line feed.
  EXPECT_EQ(encodeSettings({}), R"({"onboarded":false,"clipboard":true})");
  EXPECT_EQ(encodeSettings(record(true, false)), R"({"onboarded":true,"clipboard":false})");
  EXPECT_EQ(encodeStats({1, 2, 3, 4, 1700000000}),
            R"({"toPhoneBytes":1,"toPhoneFiles":2,"fromPhoneBytes":3,"fromPhoneFiles":4,"since":1700000000})");
  // The extremes are written as full decimal integers.
  EXPECT_EQ(encodeStats({kMax, kMin, 0, 0, 0}),
            R"({"toPhoneBytes":9223372036854775807,"toPhoneFiles":-9223372036854775808,"fromPhoneBytes":0,"fromPhoneFiles":0,"since":0})");
}

// Resetting the settings stores both before and after each test keeps state from crossing between
// tests.
class storesTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    resetSettingsStores();
  }
  void TearDown() override {
    resetSettingsStores();
    dataDirTest::TearDown();
  }
};

// With present false no file is written for the case.
struct loadCase {
  const char* name;
  bool present;
  std::string content;
};

TEST_F(storesTest, loadSettingsFallsBackToDefaultsPerField) {
  struct settingsLoadCase {
    loadCase file;
    settingsT want;
  };
  const std::vector<settingsLoadCase> cases = {
      {{"missing", false, ""}, {}},
      {{"malformed", true, "{onboarded: true}"}, {}},
      {{"empty", true, ""}, {}},
      {{"partial", true, R"({"clipboard":false})"}, record(false, false)},
      {{"complete", true, R"({"onboarded":true,"clipboard":false})"}, record(true, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.name);
    resetSettingsStores();
    // Removes any file left by the previous case.
    std::remove(file(".settings.json").c_str());
    if (c.file.present) spit(file(".settings.json"), c.file.content);
    loadSettings();
    EXPECT_EQ(getSettings(), c.want);
    if (c.file.present) {
      // Even a malformed or partial file is left byte for byte as it was.
      EXPECT_EQ(slurp(file(".settings.json")), c.file.content) << "loading never writes";
    }
  }
}

TEST_F(storesTest, loadStatsKeepsStoredTotalsAndStartsTheCountingNowWhenUnset) {
  struct statsLoadCase {
    loadCase file;
    statsT want;  // since -1: the time of loading
  };
  const statsLoadCase cases[] = {
      {{"missing", false, ""}, {0, 0, 0, 0, -1}},
      {{"malformed", true, "{\"toPhoneBytes\":5"}, {0, 0, 0, 0, -1}},
      {{"since missing", true, R"({"toPhoneBytes":5,"fromPhoneFiles":2})"}, {5, 0, 0, 2, -1}},
      {{"since zero", true, R"({"toPhoneFiles":3,"since":0})"}, {0, 3, 0, 0, -1}},
      {{"since stored", true, R"({"fromPhoneBytes":9,"since":1600000000})"},
       {0, 0, 9, 0, 1600000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.name);
    resetSettingsStores();
    std::remove(file(".stats.json").c_str());
    if (c.file.present) spit(file(".stats.json"), c.file.content);
    // The stats store here runs on the real clock, so the load time is bracketed by reading time
    // before and after it.
    int64_t before = time(nullptr);
    loadStats();
    int64_t after = time(nullptr);
    statsT got = getStats();
    statsT want = c.want;
    // A missing since and a since of zero both become the load time, so both cases carry -1.
    if (want.since == -1) {
      EXPECT_GE(got.since, before);
      EXPECT_LE(got.since, after);
      want.since = got.since;
    }
    EXPECT_EQ(got, want);
    if (c.file.present) {
      EXPECT_EQ(slurp(file(".stats.json")), c.file.content) << "loading never writes";
    } else {
      EXPECT_FALSE(std::filesystem::exists(file(".stats.json"))) << "loading never writes";
    }
  }
}

TEST_F(storesTest, concurrentAddStatsKeepsExactTotalsInMemoryAndOnDisk) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  spit(file(".stats.json"), R"({"toPhoneBytes":100,"since":1600000000})");
  loadStats();
  constexpr int kThreads = 8, kAdds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Even threads add to the phone and odd threads from it, each 50 times. Worked out: toBytes
      // = 100 + 50 × (1000+1002+1004+1006) = 200700, fromBytes = 50 × (1001+1003+1005+1007) =
      // 200800, and 200 files in each direction.
      for (int i = 0; i < kAdds; ++i) addStats(t % 2 == 0, 1000 + t, 1);
    });
  }
  for (auto& th : threads) th.join();

  int64_t toBytes = 100, fromBytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    (t % 2 == 0 ? toBytes : fromBytes) += int64_t(kAdds) * (1000 + t);
  }
  const statsT want{toBytes, kThreads / 2 * kAdds, fromBytes, kThreads / 2 * kAdds, 1600000000};
  EXPECT_EQ(getStats(), want);
  // The file must hold the final totals exactly, so the last write cannot carry an older state.
  EXPECT_EQ(slurp(file(".stats.json")), encodeStats(want));
  struct stat st{};
  ASSERT_EQ(stat(file(".stats.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  resetSettingsStores();
  loadStats();
  EXPECT_EQ(getStats(), want) << "the stored totals load back unchanged";
}

TEST_F(storesTest, addStatsStopsAtTheLargestTotal) {
  // 9223372036854775806 + 5 must stop at the maximum instead of wrapping to a negative total.
  spit(file(".stats.json"), R"({"toPhoneBytes":9223372036854775806,"since":1})");
  loadStats();
  addStats(true, 5, 1);
  EXPECT_EQ(getStats(), (statsT{kMax, 1, 0, 0, 1}));
}

TEST_F(storesTest, failedWritesKeepMemoryAuthoritative) {
  loadStats();
  const int64_t since = getStats().since;
  // Writes fail here, yet memory takes the 42 bytes.
  gDataDir = dir + "/gone";
  addStats(false, 42, 1);
  EXPECT_EQ(getStats(), (statsT{0, 0, 42, 1, since}));
  gDataDir = dir;
  addStats(false, 8, 1);
  // The next successful write includes the earlier unsaved addition: 42 + 8 = 50 bytes over 2
  // files.
  EXPECT_EQ(slurp(file(".stats.json")), encodeStats({0, 0, 50, 2, since}));
}

TEST_F(storesTest, keysOfOtherVersionsSurviveAChange) {
  // layout and beta are keys this program does not read; they must survive the update.
  spit(file(".settings.json"), R"({"onboarded":true,"layout":{"cols":3},"clipboard":false,"beta":true})");
  loadSettings();
  EXPECT_EQ(getSettings().onboarded, true);
  // theme is applied, while beta:false is not, because beta is not a settings key.
  updateSettings(R"({"theme":"dark","beta":false})");
  EXPECT_EQ(slurp(file(".settings.json")),
            R"({"onboarded":true,"clipboard":false,"theme":"dark","layout":{"cols":3},"beta":true})")
      << "kept as the older file had them; a post does not write keys of its own";
}

// ---- "/api/settings" and "/api/stats" through the route table ----

}  // namespace
