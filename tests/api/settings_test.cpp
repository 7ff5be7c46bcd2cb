// "/api/settings" and "/api/stats": what the laptop may change and what the phones may read.
#include "api/settings.h"
#include "base/globals.h"
#include "platform/files.h"
#include "stores/settings.h"
#include "testutil.h"

using namespace kivo;

namespace {

// Every request in these tests carries this key as its k parameter.
const std::string kKey = "Ab3-_xYz9QwE";

// Each test starts with fresh settings stores, into which the settings and the statistics are then
// loaded.
class settingsRoutesTest : public routesServerTest {
 protected:
  settingsRoutesTest() : routesServerTest(kKey) {}
  void prepare() override {
    // The reset comes before the loads, so the loads read from an empty state.
    resetSettingsStores();
    loadSettings();
    loadStats();
  }
  // data uploaded as name into the folder dir of the receive folder: the answer of done, or of the
  // first step that refused it
  reply upload(const std::string& name, const std::string& dir, const std::string& data) {
    // The init step announces the name, the size and the folder. Any refusal at this step is
    // returned as it is.
    reply r = post("/api/init?k=" + kKey + "&name=" + name + "&size=" + std::to_string(data.size()) + "&dir=" + dir);
    if (r.status != 200) return r;
    json init = json::parse(r.body, nullptr, false);
    // If the init answer is not an object, id stays empty and the chunk step is still tried.
    std::string id = init.is_object() ? init.value("id", "") : "";
    // The whole body is sent as one chunk at offset 0.
    r = call(srv->port, "PUT", "/api/chunk?k=" + kKey + "&id=" + id + "&off=0", data);
    if (r.status != 200) return r;
    return post("/api/done?k=" + kKey + "&id=" + id);
  }
};

// The record in an answer, without what the laptop's answer adds for its panel.
std::string recordOf(const reply& r) {
  ojson v = ojson::parse(r.body, nullptr, false);
  // A body that is not an object comes back inside a marker, so the failing expectation shows what
  // was actually answered.
  if (!v.is_object()) return "(not an object: " + r.body + ")";
  for (const char* k : {"receiveFolder", "folderByEnv", "computerName"}) v.erase(k);
  return v.dump() + "\n";
}

// The phone's half of this test needs a phone address, so the test is skipped without one. With
// nothing stored, the record reads onboarded false and clipboard true.
TEST_F(settingsRoutesTest, settingsOnlyTheLaptopChanges) {
  SKIP_WITHOUT_PHONE_ADDR();
  const std::string t = "/api/settings?k=" + kKey;
  EXPECT_EQ(recordOf(get(t)), "{\"onboarded\":false,\"clipboard\":true}\n");

  EXPECT_EQ(recordOf(post(t, R"({"onboarded":true})")), "{\"onboarded\":true,\"clipboard\":true}\n");
  // The file holds the record with no trailing newline, while the answer has one.
  EXPECT_EQ(slurp(file(".settings.json")), "{\"onboarded\":true,\"clipboard\":true}");

  removeFile(file(".settings.json"));
  // A post from a phone is answered with the current record, so clipboard stays true, and it
  // creates no file.
  EXPECT_EQ(post(t, R"({"clipboard":false})", true).body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(fileExists(file(".settings.json")), false) << "a phone's post writes nothing";

  // A body that is not JSON is not an error here: the current record is answered and written to
  // the file again.
  EXPECT_EQ(recordOf(post(t, "not json")), "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(slurp(file(".settings.json")), "{\"onboarded\":true,\"clipboard\":true}") << "rewritten all the same";

  // a body over 64 KiB is refused whole, and one nested past any record's need too; neither
  // changes or writes anything
  removeFile(file(".settings.json"));
  // 70000 padding bytes take the body past 65536, so it is refused with 413 before any of it is
  // applied.
  std::string padded = R"({"clipboard":false, "pad":")" + std::string(70000, 'x') + "\"}";
  reply big = post(t, padded);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "settings too large\n");
  // About 60000 brackets fit under the size limit, but the nesting is refused with 400.
  reply deep = post(t, R"({"clipboard":false,"x":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, "bad settings\n");
  EXPECT_EQ(fileExists(file(".settings.json")), false);
  // The prefix is 27 bytes and the closing quote and brace are 2, so the padding is 65536 - 27 - 2
  // = 65507 and the body is exactly 65536 bytes long.
  std::string fits = R"({"clipboard":false, "pad":")";
  fits += std::string(65536 - fits.size() - 2, 'x') + "\"}";
  // onboarded is still true from the earlier post, and the unknown "pad" field does not show in
  // the record.
  EXPECT_EQ(recordOf(post(t, fits)), "{\"onboarded\":true,\"clipboard\":false}\n") << "exactly 64 KiB is read whole";
}

TEST_F(settingsRoutesTest, choicesRoundTripAndReachThePhones) {
  const std::string t = "/api/settings?k=" + kKey;
  // A laptop post is answered with the whole record, including fields it did not send, together
  // with the computer's name.
  json got = json::parse(post(t, R"({"theme":"light","name":"Office laptop","notify":false})").body);
  EXPECT_EQ(got["theme"], "light");
  EXPECT_EQ(got["name"], "Office laptop");
  EXPECT_EQ(got["notify"], false);
  EXPECT_EQ(got["clipboard"], true);
  EXPECT_EQ(got["computerName"], gName);
  // The file keeps this field order: onboarded, clipboard, notify, theme, name.
  EXPECT_EQ(slurp(file(".settings.json")),
            R"({"onboarded":false,"clipboard":true,"notify":false,"theme":"light","name":"Office laptop"})");
  // the name phones see, in the pairing answer and the beacon
  EXPECT_EQ(json::parse(get("/api/info?k=" + kKey).body)["name"], "Office laptop");
  EXPECT_EQ(json::parse(get("/ping").body)["name"], "Office laptop");
  // an empty name gives the computer's back
  post(t, R"({"name":""})");
  // After the empty name, the beacon falls back to gName.
  EXPECT_EQ(json::parse(get("/ping").body)["name"], gName);

  struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"theme":"blue"})", "The theme is system, light or dark.\n"},
      {R"({"name":"two\nlines"})", "The laptop's name is 1 to 64 characters, without line breaks or tabs.\n"},
      {R"({"name":"   "})", "The laptop's name is 1 to 64 characters, without line breaks or tabs.\n"},
  };
  // This snapshot shows that none of the refused posts below rewrites the file. A name made only
  // of spaces is refused the same way as one with a line break.
  std::string before = slurp(file(".settings.json"));
  for (auto& c : refused) {
    SCOPED_TRACE(c.body);
    reply r = post(t, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.error);
  }
  EXPECT_EQ(slurp(file(".settings.json")), before) << "a refused post changes nothing";
}

TEST_F(settingsRoutesTest, receiveFolderTakesTheNextUpload) {
  const std::string t = "/api/settings?k=" + kKey;
  // The away folder holds a plain file, which serves as the "is a file" case.
  std::string away = makeTempDir();
  spit(away + "/a-file", "x");
  struct {
    std::string folder;
    std::string error;
  } bad[] = {
      {"relative/dir", "Choose a whole path for the receive folder, not relative/dir.\n"},
      {away + "/missing", "There is no folder " + away + "/missing.\n"},
      {away + "/a-file", away + "/a-file is a file, not a folder.\n"},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.folder);
    reply r = post(t, json{{"folder", c.folder}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.error);
  }
  // After the three refusals, the receive folder is still the data folder, dir.
  EXPECT_EQ(json::parse(get(t).body)["receiveFolder"], dir) << "a refused folder leaves the data folder";

  reply ok = post(t, json{{"folder", away}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  // folderByEnv is false because the folder was chosen by this post.
  EXPECT_EQ(json::parse(ok.body)["receiveFolder"], away);
  EXPECT_EQ(json::parse(ok.body)["folderByEnv"], false);

  // With an empty dir, the upload lands in the chosen folder and not in the data folder. The list
  // and "/f/" then find it there.
  EXPECT_EQ(upload("one.txt", "", "abc").status, 200);
  EXPECT_EQ(slurp(away + "/one.txt"), "abc");
  EXPECT_FALSE(fileExists(file("one.txt")));
  std::string list = get("/api/list?k=" + kKey).body;
  EXPECT_NE(list.find("one.txt"), std::string::npos) << list;
  EXPECT_EQ(get("/f/one.txt?k=" + kKey).body, "abc");

  // back to the data folder
  EXPECT_EQ(post(t, R"({"folder":""})").status, 200);
  EXPECT_EQ(upload("two.txt", "", "abc").status, 200);
  EXPECT_EQ(slurp(file("two.txt")), "abc");
  removeTree(away);
}

// Uploads stay inside the receive folder the user chose, which may itself be reached through a
// link: a folder there that is a link leading out of it (back into the data folder included) or
// to nothing is refused, one that stays inside takes the file.
TEST_F(settingsRoutesTest, uploadsStayInsideTheChosenReceiveFolder) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  // chosen is a link in the data folder that leads to away. Inside away, toData leads back to dir,
  // nowhere dangles towards gone, and in leads to away/real.
  std::string away = makeTempDir(), chosen = dir + "/chosen";
  makeDirs(away + "/real");
  makeLink(away, chosen);
  makeLink(dir, away + "/toData");
  makeLink(away + "/gone", away + "/nowhere");
  makeLink(away + "/real", away + "/in");
  ASSERT_EQ(post("/api/settings?k=" + kKey, json{{"folder", chosen}}.dump()).status, 200);
  const std::string refused = "folder leads outside the data folder\n";
  struct {
    std::string dir;
    int status;
    std::string body;
  } cases[] = {
      {"", 200, "{\"name\":\"a.txt\"}\n"},
      {"in", 200, "{\"name\":\"in/a.txt\"}\n"},
      {"toData", 403, refused},
      {"nowhere", 403, refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    reply r = upload("a.txt", c.dir, "abc");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The two accepted uploads arrive through the chosen link into away and away/real.
  EXPECT_EQ(slurp(away + "/a.txt"), "abc");
  EXPECT_EQ(slurp(away + "/real/a.txt"), "abc");
  EXPECT_FALSE(fileExists(file("a.txt"))) << "nothing went through the link into the data folder";
  // The dangling link was not followed to create gone.
  EXPECT_FALSE(fileExists(away + "/gone"));
  removeTree(away);
}

TEST_F(settingsRoutesTest, kivoDirWinsOverTheChosenFolder) {
  keptEnv env({"KIVO_DIR"});
  // With KIVO_DIR set to dir, choosing a folder is refused, and the settings report dir with
  // folderByEnv true.
  setEnv("KIVO_DIR", dir.c_str());
  std::string away = makeTempDir();
  reply r = post("/api/settings?k=" + kKey, json{{"folder", away}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "KIVO_DIR chooses the receive folder: unset it to choose here.\n");
  json now = json::parse(get("/api/settings?k=" + kKey).body);
  EXPECT_EQ(now["folderByEnv"], true);
  EXPECT_EQ(now["receiveFolder"], dir);
  removeTree(away);
}

TEST_F(settingsRoutesTest, statsStartAtZeroSinceNow) {
  json s = json::parse(get("/api/stats?k=" + kKey).body);
  EXPECT_EQ(s["toPhoneBytes"], 0);
  EXPECT_EQ(s["fromPhoneFiles"], 0);
  // since must fall within 5 seconds of the present moment.
  EXPECT_NEAR(s["since"].get<double>(), static_cast<double>(time(nullptr)), 5);
  // As the next answer shows, the true counts these bytes towards toPhoneBytes.
  addStats(true, 1000, 1);
  EXPECT_EQ(json::parse(get("/api/stats?k=" + kKey).body)["toPhoneBytes"], 1000);
}

}  // namespace
