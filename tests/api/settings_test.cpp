// "/api/settings" and "/api/stats": what the laptop may change and what the phones may read.
#include "api/settings.h"
#include "platform/files.h"
#include "stores/settings.h"
#include "testutil.h"

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

class settingsRoutesTest : public routesServerTest {
 protected:
  settingsRoutesTest() : routesServerTest(kKey) {}
  void prepare() override {
    resetSettingsStores();
    loadSettings();
    loadStats();
  }
  reply get(const std::string& target, bool phone = false, const headerList& h = {}) {
    return call(srv->port, "GET", target, "", h, phone);
  }
  reply post(const std::string& target, const std::string& body = "", bool phone = false, const headerList& h = {}) {
    return call(srv->port, "POST", target, body, h, phone);
  }
};

TEST_F(settingsRoutesTest, settingsOnlyTheLaptopChanges) {
  SKIP_WITHOUT_PHONE_ADDR();
  const std::string t = "/api/settings?k=" + kKey;
  EXPECT_EQ(get(t).body, "{\"onboarded\":false,\"clipboard\":true}\n");

  EXPECT_EQ(post(t, R"({"onboarded":true})").body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(slurp(file(".settings.json")), "{\"onboarded\":true,\"clipboard\":true}");

  removeFile(file(".settings.json"));
  EXPECT_EQ(post(t, R"({"clipboard":false})", true).body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(fileExists(file(".settings.json")), false) << "a phone's post writes nothing";

  EXPECT_EQ(post(t, "not json").body, "{\"onboarded\":true,\"clipboard\":true}\n");
  EXPECT_EQ(slurp(file(".settings.json")), "{\"onboarded\":true,\"clipboard\":true}") << "rewritten all the same";

  // a body over 64 KiB is refused whole, and one nested past any record's need too; neither
  // changes or writes anything
  removeFile(file(".settings.json"));
  std::string padded = R"({"clipboard":false, "pad":")" + std::string(70000, 'x') + "\"}";
  reply big = post(t, padded);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "settings too large\n");
  reply deep = post(t, R"({"clipboard":false,"x":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, "bad settings\n");
  EXPECT_EQ(fileExists(file(".settings.json")), false);
  std::string fits = R"({"clipboard":false, "pad":")";
  fits += std::string(65536 - fits.size() - 2, 'x') + "\"}";
  EXPECT_EQ(post(t, fits).body, "{\"onboarded\":true,\"clipboard\":false}\n") << "exactly 64 KiB is read whole";
}

TEST_F(settingsRoutesTest, statsStartAtZeroSinceNow) {
  json s = json::parse(get("/api/stats?k=" + kKey).body);
  EXPECT_EQ(s["toPhoneBytes"], 0);
  EXPECT_EQ(s["fromPhoneFiles"], 0);
  EXPECT_NEAR(s["since"].get<double>(), static_cast<double>(time(nullptr)), 5);
  addStats(true, 1000, 1);
  EXPECT_EQ(json::parse(get("/api/stats?k=" + kKey).body)["toPhoneBytes"], 1000);
}

}  // namespace
