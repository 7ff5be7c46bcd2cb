// The received and hidden records and their files.
#include "base/globals.h"
#include "base/jsonfile.h"
#include "http/exchange.h"
#include "stores/hidden.h"
#include "stores/phones.h"
#include "stores/received.h"
#include "testutil.h"
#include "base/clock.h"

#include <sys/stat.h>

using namespace kivo;

namespace {

// Seconds handed to the wall clock; the lambda set in SetUp reads this global at every call, so a
// change here changes what later marks store.
int64_t fakeNow = 0;

class recordsTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    // Clearing both in-memory records keeps entries from an earlier test out of this one.
    resetReceived();
    resetHidden();
    fakeNow = 1700000000;
    setWallClock([] { return wallClock::time_point(std::chrono::seconds(fakeNow)); });
  }
  // Gives the permission bits of a data-folder file; the 07777 mask keeps the permission, setuid,
  // setgid and sticky bits and drops the file-type bits.
  mode_t modeOf(const std::string& name) {
    struct stat st{};
    stat(file(name).c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(recordsTest, receivedIsStoredSortedAndSurvivesARestart) {
  // The 0644 check below means nothing where the file system keeps no POSIX modes.
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  // The names need real files, because loading drops names with no entry in the folder; without
  // them the reload below would lose them.
  for (const char* n : {"a.jpg", "b.jpg", "x<&>.txt"}) spit(file(n), "x");
  loadReceived();  // no file yet
  EXPECT_FALSE(isReceived("a.jpg"));
  markReceived("b.jpg");
  markReceived("a.jpg");
  // Keys come out sorted even though b.jpg was marked first, in compact form with no spaces, each
  // holding the clock's seconds.
  EXPECT_EQ(slurp(file(".received.json")), R"({"a.jpg":1700000000,"b.jpg":1700000000})");
  EXPECT_EQ(modeOf(".received.json"), 0644u);
  fakeNow += 60;
  // Marking a name again replaces its time, 1700000000 becomes 1700000060, and does not add a
  // second entry.
  markReceived("a.jpg");  // received again: the newer time
  markReceived("x<&>.txt");
  EXPECT_EQ(slurp(file(".received.json")),
            R"({"a.jpg":1700000060,"b.jpg":1700000000,"x\u003c\u0026\u003e.txt":1700000060})");

  // Reset empties memory so the load below can only see what the file holds.
  resetReceived();
  loadReceived();
  EXPECT_TRUE(isReceived("a.jpg"));
  EXPECT_TRUE(isReceived("x<&>.txt"));
  EXPECT_FALSE(isReceived("c.jpg"));
  EXPECT_EQ(receivedAt("a.jpg"), 1700000060);
  EXPECT_EQ(receivedAt("b.jpg"), 1700000000);
}

// Each text is written to only one of the two files; both records are then loaded and a.jpg must
// be in neither.
TEST_F(recordsTest, damagedFilesGiveEmptyRecords) {
  const std::string common[] = {"", "null", "[]", "{\"a.jpg\":", "{\"a.jpg\":1.5}", "{\"a.jpg\":\"1\"}",
                                "{\"a.jpg\":null}", "[{\"a.jpg\":true}]"};
  struct {
    std::string text;
    // True sends the text to .received.json and false to .hidden.json; a boolean value is wrong
    // for received while an integer is wrong for hidden, which is why some texts fail on only one
    // side.
    bool receivedFile;
  } cases[] = {
      {R"({"a.jpg":true})", true},
      {R"({"a.jpg":1,"b.jpg":null})", true},
      {R"({"a.jpg":18446744073709551615})", true},
      {R"({"a.jpg":1} x)", true},
      {R"({"a.jpg":1})", false},
      {R"({"a.jpg":true,"b.jpg":0})", false},
      {R"({"a.jpg":true} x)", false},
  };
  auto check = [&](const std::string& text, bool receivedFile) {
    SCOPED_TRACE(text);
    resetReceived();
    resetHidden();
    spit(file(receivedFile ? ".received.json" : ".hidden.json"), text);
    loadReceived();
    loadHidden();
    EXPECT_FALSE(isReceived("a.jpg"));
    EXPECT_FALSE(isHidden("a.jpg"));
    // Removing both files lets the next case start with neither file present.
    removeTree(file(".received.json"));
    removeTree(file(".hidden.json"));
  };
  // The common texts are wrong for either record, so each is tried against both files.
  for (const auto& text : common) {
    check(text, true);
    check(text, false);
  }
  for (const auto& c : cases) check(c.text, c.receivedFile);
}

// Only the value true hides a name; false and a missing key both leave it shown.
TEST_F(recordsTest, hiddenOnlyWhenTrue) {
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) spit(file(n), "x");
  spit(file(".hidden.json"), R"({"a.jpg":true,"b.jpg":false})");
  loadHidden();
  EXPECT_TRUE(isHidden("a.jpg"));
  EXPECT_FALSE(isHidden("b.jpg"));
  EXPECT_FALSE(isHidden("c.jpg"));
}

TEST_F(recordsTest, unhideRewritesOnlyWhenTheNameWasHidden) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) spit(file(n), "x");
  spit(file(".hidden.json"), R"({"a.jpg":true,"b.jpg":true,"c.jpg":false})");
  loadHidden();
  // The file is overwritten after loading so that any rewrite shows; unhiding a name whose value
  // was false, or one never listed, must leave it untouched.
  spit(file(".hidden.json"), "sentinel");
  unhide("c.jpg");
  unhide("nothing.jpg");
  EXPECT_EQ(slurp(file(".hidden.json")), "sentinel");
  unhide("a.jpg");
  EXPECT_FALSE(isHidden("a.jpg"));
  // The rewrite also drops c.jpg, whose value was false, so only true entries are written back.
  EXPECT_EQ(slurp(file(".hidden.json")), R"({"b.jpg":true})");
  EXPECT_EQ(modeOf(".hidden.json"), 0644u);
}

// An unparsable file loads as an empty record, and the next hide writes a whole valid file in its
// place.
TEST_F(recordsTest, malformedHiddenFileIsReplacedByAValidOneAtTheNextChange) {
  for (const char* n : {"z&b", "a b"}) spit(file(n), "x");
  spit(file(".hidden.json"), "{not json");
  loadHidden();
  EXPECT_FALSE(isHidden("a.jpg"));
  hide("z&b");
  hide("a b");
  EXPECT_EQ(slurp(file(".hidden.json")), R"({"a b":true,"z\u0026b":true})");
  resetHidden();
  loadHidden();
  EXPECT_TRUE(isHidden("z&b"));
  EXPECT_TRUE(isHidden("a b"));
}

// The received record and the senders keep a name only while its entry is in the folder: a phone
// that sent thousands of files the user then deleted must not leave a record that grows with each.
TEST_F(recordsTest, receivedAndSendersKeepOnlyNamesThatExist) {
  // Clears senders left by earlier tests.
  resetPhoneRecord();
  request phone;
  phone.remoteAddr = "192.168.1.30:5";
  // noteSender takes the sender's name from this header; senderOf later returns it.
  phone.headers.set("X-Kivo-Device", "Office tablet");
  for (const char* n : {"kept.jpg", "gone.jpg", "late.jpg"}) {
    spit(file(n), "x");
    markReceived(n);
    noteSender(phone, n);
  }
  removeTree(file("gone.jpg"));
  // the folder as the list read it, before "late.jpg" was moved into place
  presentNames there{"kept.jpg"};
  keepReceivedAmong(there);
  keepSendersAmong(there);
  EXPECT_TRUE(isReceived("kept.jpg"));
  EXPECT_FALSE(isReceived("gone.jpg"));
  EXPECT_TRUE(isReceived("late.jpg")) << "a name that arrived after the reading is looked at again";
  EXPECT_EQ(senderOf("late.jpg"), "Office tablet");
  EXPECT_EQ(senderOf("gone.jpg"), "");
  EXPECT_EQ(slurp(file(".received.json")), R"({"kept.jpg":1700000000,"late.jpg":1700000000})");
  EXPECT_EQ(slurp(file(".senders.json")), R"({"kept.jpg":"Office tablet","late.jpg":"Office tablet"})");

  // records an older version left, full of names that match nothing, are cut down at load
  json received = json::object(), senders = json::object();
  for (int i = 0; i < 5000; ++i) {
    received["old" + std::to_string(i)] = 1600000000;
    senders["old" + std::to_string(i)] = "Phone";
  }
  received["kept.jpg"] = 1600000000;
  senders["kept.jpg"] = "Phone";
  spit(file(".received.json"), received.dump());
  spit(file(".senders.json"), senders.dump());
  resetReceived();
  resetPhoneRecord();
  loadReceived();
  loadSenders();
  EXPECT_TRUE(isReceived("kept.jpg"));
  EXPECT_FALSE(isReceived("old7"));
  EXPECT_EQ(senderOf("kept.jpg"), "Phone");
  EXPECT_EQ(slurp(file(".received.json")), R"({"kept.jpg":1600000000})");
  EXPECT_EQ(slurp(file(".senders.json")), R"({"kept.jpg":"Phone"})");
  // Leaves no senders behind for later tests.
  resetPhoneRecord();
}

TEST_F(recordsTest, aFailedWriteKeepsMemoryAuthoritative) {
  // Writes fail because the folder does not exist, while the in-memory record still takes the
  // name.
  gDataDir = dir + "/missing";  // every write there fails
  markReceived("a.jpg");
  EXPECT_TRUE(isReceived("a.jpg"));
  gDataDir = dir;
  // once the disk has room again the record is written without waiting for the next change
  saveReceivedIfBehind();
  EXPECT_EQ(slurp(file(".received.json")), R"({"a.jpg":1700000000})");
  markReceived("b.jpg");
  EXPECT_EQ(slurp(file(".received.json")), R"({"a.jpg":1700000000,"b.jpg":1700000000})");
}

}  // namespace
