// "/api/status": whether a phone is paired and present, for the laptop's view.
#include "api/pairing.h"
#include "api/status.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "platform/files.h"
#include "stores/phones.h"
#include "testutil.h"

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

class statusRoutesTest : public routesServerTest {
 protected:
  statusRoutesTest() : routesServerTest(kKey) {}
  void prepare() override {
    gID = "0123456789ab";
    gName = "Test Laptop";
    setPairCode("042917");
    resetPhoneRecord();
    resetPairLimiter();
  }
};

TEST_F(statusRoutesTest, statusShowsThePhoneAndPairing) {
  SKIP_WITHOUT_PHONE_ADDR();
  json s = json::parse(get("/api/status?k=" + kKey).body);
  EXPECT_EQ(s, json::parse(R"({"code":"042917","keyKept":true,"paired":false,"phone":false,"phoneName":""})"));
  ASSERT_EQ(post("/api/pair?code=042917", "", true).status, 200);
  get("/api/info?k=" + kKey, true, {{"X-Kivo-Device", "Galaxy"}});
  s = json::parse(get("/api/status?k=" + kKey).body);
  EXPECT_EQ(s, json::parse(R"({"code":"042917","keyKept":true,"paired":true,"phone":true,"phoneName":"Galaxy"})"));
  s = json::parse(get("/api/status?k=" + kKey, true).body);
  EXPECT_FALSE(s.contains("code")) << "phones hear no code";
  EXPECT_FALSE(s.contains("keyKept"));
}

// A pairing is remembered in the data folder, which sits in the user's home: an account named José
// (and a folder name outside any narrow code page) must still read as paired after a restart.
TEST_F(statusRoutesTest, aPairingIsReadBackFromADataFolderWithAnyName) {
  gDataDir = dir + "/Jos\xC3\xA9 \xF0\x9F\x93\xB1";
  makeDirs(gDataDir);
  spit(gDataDir + "/.paired", "2026-01-01T10:00:00+01:00");
  EXPECT_EQ(json::parse(get("/api/status?k=" + kKey).body)["paired"], true);
}

}  // namespace
