// The upload journal's text and the start-up decision over it: what a damaged or foreign journal
// keeps, and which partial files stay.
#include "testutil.h"

#include "base/jsonfile.h"
#include "platform/files.h"
#include "stores/upjournal.h"

using namespace kivo;

namespace {

journalEntry entry(const std::string& id, int64_t size, byteSpans spans, byteSpans chunks) {
  journalEntry e;
  e.id = id;
  e.name = "IMG 1.jpg";
  e.dir = "Trip/Day 1";
  e.size = size;
  e.client = "192.0.2.10";
  e.phone = "Pixel <7>";
  e.spans = std::move(spans);
  e.chunks = std::move(chunks);
  e.last = 1797548010;
  return e;
}

const std::string kA = "0123456789abcdef", kB = "fedcba9876543210";

class journalWriteTest : public dataDirTest {
 protected:
  void TearDown() override {
    resetJournal();
    dataDirTest::TearDown();
  }
};

// One upload's entry with field replaced by value (a JSON text), in an otherwise good journal.
std::string withField(const std::string& field, const std::string& value) {
  json v = json::parse(encodeJournal({entry(kA, 100, {{0, 50}}, {{0, 50}})}));
  v["uploads"][kA][field] = json::parse(value);
  return v.dump();
}

}  // namespace

TEST(upJournal, whatIsWrittenLoadsAsItWas) {
  std::vector<journalEntry> in = {entry(kB, 100, {{0, 40}, {60, 100}}, {{0, 20}, {20, 20}, {60, 40}}),
                                  entry(kA, 1, {{0, 1}}, {})};
  std::string text = encodeJournal(in);
  EXPECT_EQ(text.find('<'), std::string::npos) << "escaped as every JSON file of the program";
  std::vector<std::string> complaints;
  std::vector<journalEntry> out = parseJournal(text, &complaints);
  EXPECT_EQ(complaints, std::vector<std::string>{});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, kA) << "in the order of their ids";
  auto same = [](const journalEntry& a, const journalEntry& b) {
    return a.id == b.id && a.name == b.name && a.dir == b.dir && a.size == b.size && a.client == b.client &&
           a.phone == b.phone && a.spans == b.spans && a.chunks == b.chunks && a.last == b.last;
  };
  EXPECT_TRUE(same(out[0], in[1]));
  EXPECT_TRUE(same(out[1], in[0]));
}

TEST(upJournal, aDamagedJournalDropsWhatDoesNotHoldTogether) {
  struct {
    const char* what;
    std::string text;
    size_t kept;
  } cases[] = {
      {"empty", "", 0},
      {"cut short", encodeJournal({entry(kA, 100, {{0, 50}}, {})}).substr(0, 40), 0},
      {"not an object", "[1,2]", 0},
      {"another version", R"({"version":2,"uploads":{}})", 0},
      {"uploads not an object", R"({"version":1,"uploads":[]})", 0},
      {"an id that is not one", R"({"version":1,"uploads":{"../../x":{}}})", 0},
      {"an entry that is not an object", R"({"version":1,"uploads":{"0123456789abcdef":7}})", 0},
      {"good", withField("size", "100"), 1},
      {"no size", withField("size", "0"), 0},
      {"negative size", withField("size", "-5"), 0},
      {"size past int64", withField("size", "18446744073709551615"), 0},
      {"size as text", withField("size", R"("100")"), 0},
      {"name with a slash", withField("name", R"("../x")"), 0},
      {"hidden name", withField("name", R"(".kivo_key")"), 0},
      {"empty name", withField("name", R"("")"), 0},
      {"folder leading up", withField("dir", R"("a/../..")"), 0},
      {"folder from the root", withField("dir", R"("/etc")"), 0},
      {"span past the end", withField("spans", "[[0,101]]"), 0},
      {"span backwards", withField("spans", "[[50,10]]"), 0},
      {"spans overlapping", withField("spans", "[[0,50],[40,60]]"), 0},
      {"spans touching", withField("spans", "[[0,50],[50,60]]"), 0},
      {"span of three numbers", withField("spans", "[[0,50,1]]"), 0},
      {"negative span", withField("spans", "[[-10,50]]"), 0},
      {"chunk beyond the spans", withField("chunks", "[[0,60]]"), 0},
      {"chunk across a gap", withField("spans", "[[0,20],[30,50]]"), 0},
      {"empty chunk", withField("chunks", "[[0,0]]"), 0},
      {"chunk offsets repeated", withField("chunks", "[[0,10],[0,10]]"), 0},
      {"last as text", withField("last", R"("yesterday")"), 0},
      {"no phone", withField("phone", "null"), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> complaints;
    EXPECT_EQ(parseJournal(c.text, &complaints).size(), c.kept);
    // every loss is said in the log
    EXPECT_EQ(complaints.size(), c.kept ? 0u : 1u);
  }
  // a bad entry takes only itself
  json two = json::parse(encodeJournal({entry(kA, 100, {{0, 50}}, {}), entry(kB, 100, {{0, 50}}, {})}));
  two["uploads"][kB]["spans"] = "lots";
  std::vector<std::string> complaints;
  auto kept = parseJournal(two.dump(), &complaints);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, kA);
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_NE(complaints[0].find(kB), std::string::npos) << complaints[0];
}

TEST(upJournal, startKeepsAFileOnlyWhereTheJournalVouchesForIt) {
  const std::string c = "1111111111111111", d = "2222222222222222", e = "3333333333333333", f = "4444444444444444";
  std::vector<journalEntry> journal = {
      entry(kA, 100, {{0, 50}}, {{0, 50}}),  // its file, full length: kept
      entry(kB, 100, {{0, 50}}, {}),         // its file parked at 60 bytes, past what arrived: kept
      entry(c, 100, {{0, 50}}, {}),          // its file cut below what the journal names: dropped
      entry(d, 100, {{0, 50}}, {}),          // no file: dropped
      entry(e, 100, {}, {}),                 // nothing arrived: dropped with its file
      entry(f, 100, {{0, 50}}, {}),          // its file longer than the upload: dropped
  };
  std::vector<partFile> files = {{kA, 100}, {kB, 60}, {c, 49}, {e, 100}, {f, 101}, {"5555555555555555", 10},
                                 {"x", 3}, {"", 0}, {"6666666666666666", -1}};
  restorePlan plan = planRestore(journal, files);
  std::vector<std::string> kept;
  for (auto& k : plan.keep) kept.push_back(k.id);
  EXPECT_EQ(kept, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(plan.lengths, (std::vector<int64_t>{100, 60}));
  EXPECT_EQ(plan.deleteParts, (std::vector<std::string>{c, e, f, "5555555555555555", "x", "", "6666666666666666"}));
  EXPECT_EQ(plan.dropped.size(), 4u) << "each entry left out is logged";
}

TEST(upJournal, spansHoldOnlyWhatLiesInsideOne) {
  byteSpans s = {{0, 10}, {20, 30}};
  struct {
    int64_t off, len;
    bool in;
  } cases[] = {{0, 10, true}, {2, 3, true}, {20, 10, true}, {5, 10, false}, {10, 5, false}, {15, 10, false},
               {25, 10, false}, {30, 1, false}, {-1, 2, false}};
  for (auto& c : cases) EXPECT_EQ(spansHold(s, c.off, c.len), c.in) << c.off << "+" << c.len;
  EXPECT_FALSE(spansHold({}, 0, 1));
}

// A write the disk refused is made again at the next pace, with no further change to ask for it:
// the journal must not stay behind the uploads until the next chunk. (Here a folder holds the
// journal's name, which neither system lets a file replace.)
TEST_F(journalWriteTest, aRefusedWriteIsMadeAgain) {
  makeDirs(file(kJournalFile));
  setJournalSource([] { return std::vector<journalEntry>{entry(kA, 100, {{0, 50}}, {{0, 50}})}; });
  journalChanged(true);
  ASSERT_TRUE(waitUntil(std::chrono::seconds(5), [] { return journalWrites() >= 1; }));
  removeTree(file(kJournalFile));
  EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] {
    std::vector<std::string> complaints;
    auto entries = parseJournal(slurp(file(kJournalFile)), &complaints);
    return entries.size() == 1 && entries[0].id == kA;
  })) << slurp(file(kJournalFile));
}
