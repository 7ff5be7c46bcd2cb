// The Linux link report, built from stand-in tools on PATH, and "/api/link" answering it.
#include "testutil.h"
#include "program/routes.h"

#include "base/globals.h"
#include "api/wifilink.h"
#include "http/reply.h"
#include "api/wifi.h"

#include <sys/stat.h>

#include <cstdlib>

using namespace kivo;

namespace {

const std::string kFixtures = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../fixtures/iw/";

// Stand-in iw and udevadm in a folder put first on PATH; KIVO_TEST_LINK picks the link fixture.
class standInTools : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    savedPath = getenv("PATH");
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  }
  // Both fixture variables are cleared so a later test does not inherit this test's link or device
  // listing.
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("KIVO_TEST_LINK");
    unsetenv("KIVO_TEST_DEV");
    dataDirTest::TearDown();
  }
  // Writes a shell script and marks it executable, since PATH lookup only runs files that can be
  // executed.
  void tool(const std::string& name, const std::string& body) {
    spit(bin + "/" + name, "#!/bin/sh\n" + body);
    chmod((bin + "/" + name).c_str(), 0755);
  }
  // iw answers only these exact argument strings and fails on any other with exit status 237.
  // udevadm prints a vendor and a model only for wlp2s0, and the expected Adapter is those two
  // joined by a space.
  void standInIw() {
    tool("iw", "F='" + kFixtures +
                   "'\n"
                   "case \"$*\" in\n"
                   "  dev) cat \"${KIVO_TEST_DEV:-${F}dev.txt}\" ;;\n"
                   "  'dev wlp2s0 link') cat \"$F$KIVO_TEST_LINK\" ;;\n"
                   "  'dev wlp2s0 info') cat \"${F}info-5he.txt\" ;;\n"
                   "  *) echo \"command failed: No such device (-19)\" >&2; exit 237 ;;\n"
                   "esac\n");
    tool("udevadm", "[ \"$*\" = 'info --query=property --path=/sys/class/net/wlp2s0' ] || exit 1\n"
                    "printf 'ID_VENDOR_FROM_DATABASE=Intel Corporation\\nID_MODEL_FROM_DATABASE=Wi-Fi 6 AX201\\n'\n");
  }
  std::string bin, savedPath;
};

TEST_F(standInTools, reportsTheConnectedCard) {
  standInIw();
  setenv("KIVO_TEST_LINK", "link-5he.txt", 1);
  // wifiLink alone leaves Verdict empty; only gradeLink sets it.
  linkInfo r = wifiLink();
  EXPECT_TRUE(r.Connected);
  EXPECT_EQ(r.SSID, "Pixel: hotspot");
  EXPECT_EQ(r.Adapter, "Intel Corporation Wi-Fi 6 AX201");
  EXPECT_EQ(r.Verdict, "");

  // With no link the adapter is still named, because it comes from udevadm and not from the link
  // output.
  setenv("KIVO_TEST_LINK", "link-none.txt", 1);
  r = wifiLink();
  EXPECT_FALSE(r.Connected);
  EXPECT_EQ(r.Adapter, "Intel Corporation Wi-Fi 6 AX201");
}

TEST_F(standInTools, noCardIsNoneAndNoToolIsUnknown) {
  standInIw();
  // An empty device listing means no card, which grades to "none" with no adapter.
  spit(dir + "/empty.txt", "");
  setenv("KIVO_TEST_DEV", (dir + "/empty.txt").c_str(), 1);
  linkInfo r = wifiLink();
  gradeLink(r);
  EXPECT_EQ(r.Verdict, "none");
  EXPECT_EQ(r.Adapter, "");

  // iw failing, or missing altogether
  tool("iw", "exit 1\n");
  // The failure verdict and tip come from wifiLink itself, before any grading.
  r = wifiLink();
  EXPECT_EQ(r.Verdict, "unknown");
  EXPECT_EQ(r.Tip, "Couldn't read Wi-Fi status.");
  unlink((bin + "/iw").c_str());
  // With PATH holding only the emptied bin folder, no iw can be found at all.
  setenv("PATH", bin.c_str(), 1);
  r = wifiLink();
  gradeLink(r);
  EXPECT_EQ(r.Verdict, "unknown");
  EXPECT_EQ(r.MaxMBs, 0);
}

TEST_F(standInTools, linkEndpointAnswersTheGradedReport) {
  standInIw();
  setenv("KIVO_TEST_LINK", "link-24.txt", 1);
  setDeviceKey("Ab3-_xYz9QwE");
  testServer srv(buildRoutes());
  reply r = call(srv.port, "GET", "/api/link?k=" + deviceKey());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.head("Content-Type"), "application/json");
  json v = json::parse(r.body);
  EXPECT_EQ(v["verdict"], "slow");
  EXPECT_EQ(v["band"], "2.4 GHz");
  EXPECT_EQ(v["rx"], 144.4);
  EXPECT_NEAR(v["maxMBs"].get<double>(), 13.0, 1e-9);
  // The JSON keeps the record's field order, so "connected" comes first instead of the keys being
  // sorted.
  EXPECT_EQ(r.body.substr(0, 14), "{\"connected\":t");  // the record's own field order
  EXPECT_EQ(call(srv.port, "GET", "/api/link").status, 403);
}

}  // namespace
