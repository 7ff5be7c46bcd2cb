// The reader of the Linux tools' output: `iw` link and interface listings (fixtures) and udev's
// properties, read into a link report and graded as "/api/link" grades it.
#include "testutil.h"

#include "api/iw.h"
#include "api/wifilink.h"

using namespace kivo;

namespace {

// The fixture folder is found from this source file's own path, so the test reads the same files
// whatever the working directory is; this needs __FILE__ to hold at least one '/'.
const std::string kFixtures = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../fixtures/iw/";

// One fixture pair, the `iw` link output and the interface info, with every report field expected
// after parsing and grading.
struct iwCase {
  const char* link;
  const char* info;
  bool connected;
  std::string ssid, radio, band, channel, signal;
  double rx, tx;
  std::string verdict;
};

TEST(iw, readsTheLink) {
  iwCase rows[] = {
      {"link-24.txt", "info-24.txt", true, "Home 2.4", "802.11n", "2.4 GHz", "6", "78%", 144.4, 130, "slow"},
      {"link-5he.txt", "info-5he.txt", true, "Pixel: hotspot", "802.11ax", "5 GHz", "36", "100%", 1200.9, 960.7,
       "good"},
      {"link-6.txt", "info-6.txt", true, "Six", "802.11be", "6 GHz", "33", "60%", 2401.9, 576.4, "good"},
      {"link-none.txt", "info-none.txt", false, "", "", "", "", "", 0, 0, "none"},
  };
  for (auto const& c : rows) {
    SCOPED_TRACE(c.link);
    linkInfo r = parseIw(slurp(kFixtures + c.link), slurp(kFixtures + c.info));
    // Verdict is only filled by gradeLink, so grading must run before the verdict is compared; the
    // other fields come from parseIw alone.
    gradeLink(r);
    EXPECT_EQ(r.Connected, c.connected);
    EXPECT_EQ(r.SSID, c.ssid);
    EXPECT_EQ(r.Radio, c.radio);
    EXPECT_EQ(r.Band, c.band);
    EXPECT_EQ(r.Channel, c.channel);
    EXPECT_EQ(r.Signal, c.signal);
    EXPECT_DOUBLE_EQ(r.RxMbps, c.rx);
    EXPECT_DOUBLE_EQ(r.TxMbps, c.tx);
    EXPECT_EQ(r.Verdict, c.verdict);
  }
}

TEST(iw, channelFromInfoWhenTheFrequencyIsMissing) {
  // The link text has an SSID and a legacy rate but no frequency line, so the channel and band can
  // only come from the interface info fixture.
  linkInfo r = parseIw("Connected to 11:22:33:44:55:66 (on wlan0)\n\tSSID: x\n\trx bitrate: 54.0 MBit/s\n",
                       slurp(kFixtures + "info-5he.txt"));
  EXPECT_EQ(r.Channel, "36");
  EXPECT_EQ(r.Band, "5 GHz");
  EXPECT_EQ(r.Radio, "");  // a legacy rate names no generation
}

TEST(iw, interfacesAndAdapterName) {
  EXPECT_EQ(iwInterfaces(slurp(kFixtures + "dev.txt")), std::vector<std::string>{"wlp2s0"});
  // Empty input yields no interfaces rather than an empty name.
  EXPECT_TRUE(iwInterfaces("").empty());
  EXPECT_EQ(adapterFromUdev("ID_NET_NAME=wlp2s0\nID_VENDOR_FROM_DATABASE=Intel Corporation\n"
                            "ID_MODEL_FROM_DATABASE=Wi-Fi 6 AX201\n"),
            "Intel Corporation Wi-Fi 6 AX201");
  // With only the model property the name is the model alone, and with neither property it is
  // empty.
  EXPECT_EQ(adapterFromUdev("ID_MODEL_FROM_DATABASE=Wi-Fi 6 AX201\n"), "Wi-Fi 6 AX201");
  EXPECT_EQ(adapterFromUdev("DEVTYPE=wlan\n"), "");
}

}  // namespace
