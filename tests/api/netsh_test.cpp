// The Windows interface listing read into a link report, graded as "/api/link" grades it.
#include "api/wifilink.h"
#include "api/netsh.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// A connected block as netsh prints it, with the fields a case changes filled in.
std::string block(const std::string& state, const std::string& more) {
  return "    Name                   : Wi-Fi\r\n"
         "    Description            : Intel(R) Wireless-AC 9560 160MHz\r\n"
         "    GUID                   : 7c1a2b3c-0000-4000-8000-000000000001\r\n"
         "    Physical address       : 3c:a9:f4:12:34:56\r\n"
         "    State                  : " +
         state + "\r\n" + more;
}

const std::string kHeader = "\r\nThere is 1 interface on the system: \r\n\r\n";

struct netshCase {
  const char* name;
  std::string text;
  bool connected;
  std::string ssid, band, adapter;
  double rx, tx;
  std::string verdict;
  double maxMBs;
};


std::vector<netshCase> cases() {
  auto conn = [](const std::string& more) {
    return kHeader + block("connected", "    SSID                   : Pixel\r\n" + more);
  };
  return {
      {"second block connected",
       kHeader + block("disconnected", "") + "\r\n    Name                   : Wi-Fi 2\r\n" +
           "    Description            : Realtek 8822CE\r\n    State                  : connected\r\n" +
           "    SSID                   : Second\r\n    Band                   : 5 GHz\r\n" +
           "    Receive rate (Mbps)    : 866.7\r\n    Transmit rate (Mbps)   : 866.7\r\n",
       true, "Second", "5 GHz", "Realtek 8822CE", 866.7, 866.7, "good", 86.67},
      {"disconnected with description", kHeader + block("disconnected", ""), false, "", "",
       "Intel(R) Wireless-AC 9560 160MHz", 0, 0, "none", 0},
      {"rates 866.7 and 650",
       conn("    Band : 5 GHz\r\n    Receive rate (Mbps)    : 866.7\r\n    Transmit rate (Mbps)   : 650\r\n"),
       true, "Pixel", "5 GHz", "Intel(R) Wireless-AC 9560 160MHz", 866.7, 650, "good", 65},
      {"rates 300 and 0",
       conn("    Band : 5 GHz\r\n    Receive rate (Mbps)    : 300\r\n    Transmit rate (Mbps)   : 0\r\n"), true,
       "Pixel", "5 GHz", "Intel(R) Wireless-AC 9560 160MHz", 300, 0, "ok", 30},
      {"rates 0 and 200",
       conn("    Band : 5 GHz\r\n    Receive rate (Mbps)    : 0\r\n    Transmit rate (Mbps)   : 200\r\n"), true,
       "Pixel", "5 GHz", "Intel(R) Wireless-AC 9560 160MHz", 0, 200, "good", 0},
      {"channel 6 without band",
       conn("    Channel : 6\r\n    Receive rate (Mbps)    : 866\r\n    Transmit rate (Mbps)   : 866\r\n"), true,
       "Pixel", "2.4 GHz", "Intel(R) Wireless-AC 9560 160MHz", 866, 866, "slow", 86.6},
      {"channel 36 without band", conn("    Channel : 36\r\n    Receive rate (Mbps)    : 866 Mbps\r\n"), true,
       "Pixel", "5 GHz", "Intel(R) Wireless-AC 9560 160MHz", 866, 0, "good", 86.6},
      {"channel 0", conn("    Channel : 0\r\n    Receive rate (Mbps)    : fast\r\n"), true, "Pixel", "",
       "Intel(R) Wireless-AC 9560 160MHz", 0, 0, "good", 0},
      {"channel not a number", conn("    Channel : six\r\n"), true, "Pixel", "", "Intel(R) Wireless-AC 9560 160MHz",
       0, 0, "good", 0},
      {"state in capitals counts", kHeader + block("CONNECTED", "    SSID : Loud\r\n"), true, "Loud", "",
       "Intel(R) Wireless-AC 9560 160MHz", 0, 0, "good", 0},
      {"keys in capitals are not read",
       kHeader + "    NAME : Wi-Fi\r\n    DESCRIPTION : X\r\n    STATE : connected\r\n    SSID : Loud\r\n", false, "",
       "", "", 0, 0, "none", 0},
      {"lines before the first name are ignored",
       "    State : connected\r\n    SSID : Orphan\r\n    Description : Orphan card\r\n", false, "", "", "", 0, 0,
       "none", 0},
      {"no output", "", false, "", "", "", 0, 0, "none", 0},
  };
}

TEST(netsh, parsesAndGradesTheListing) {
  for (auto const& c : cases()) {
    SCOPED_TRACE(c.name);
    linkInfo r = parseNetsh(c.text);
    gradeLink(r);
    EXPECT_EQ(r.Connected, c.connected);
    EXPECT_EQ(r.SSID, c.ssid);
    EXPECT_EQ(r.Band, c.band);
    EXPECT_EQ(r.Adapter, c.adapter);
    EXPECT_DOUBLE_EQ(r.RxMbps, c.rx);
    EXPECT_DOUBLE_EQ(r.TxMbps, c.tx);
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_NEAR(r.MaxMBs, c.maxMBs, 1e-9);
  }
}

TEST(netsh, keepsEveryFieldOfTheConnectedBlock) {
  std::string text = kHeader + block("connected",
                                     "    SSID                   : Cafe: upstairs\r\n"
                                     "    BSSID                  : 11:22:33:44:55:66\r\n"
                                     "    Radio type             : 802.11ax\r\n"
                                     "    Band                   : 5 GHz\r\n"
                                     "    Channel                : 149\r\n"
                                     "    Receive rate (Mbps)    : 1201\r\n"
                                     "    Transmit rate (Mbps)   : 1201\r\n"
                                     "    Signal                 : 93% \r\n"
                                     "    SSID                   : Cafe: later\r\n");
  linkInfo r = parseNetsh(text);
  EXPECT_EQ(r.SSID, "Cafe: later");  // a later equal key wins, and values keep their colons
  EXPECT_EQ(r.Radio, "802.11ax");
  EXPECT_EQ(r.Channel, "149");
  EXPECT_EQ(r.Signal, "93%");
  EXPECT_EQ(jsonText(linkJSON(r)),
            R"({"connected":true,"ssid":"Cafe: later","radio":"802.11ax","band":"5 GHz","channel":"149",)"
            R"("rx":1201,"tx":1201,"signal":"93%","adapter":"Intel(R) Wireless-AC 9560 160MHz","verdict":"",)"
            R"("tip":"","maxMBs":0})");
}

}  // namespace
