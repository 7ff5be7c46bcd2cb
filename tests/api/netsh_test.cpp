// The Windows interface listing read into a link report, graded as "/api/link" grades it.
#include "api/wifilink.h"
#include "api/netsh.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// A connected block as netsh prints it, with the fields a case changes filled in.
std::string block(const std::string& state, const std::string& more) {
  // Builds one interface's lines in CRLF form: name, description and state always come in that
  // order, and the case's extra lines follow the state. In every case that reads the block, the
  // description becomes the report's adapter.
  return "    Name                   : Wi-Fi\r\n"
         "    Description            : Intel(R) Wireless-AC 9560 160MHz\r\n"
         "    GUID                   : 7c1a2b3c-0000-4000-8000-000000000001\r\n"
         "    Physical address       : 3c:a9:f4:12:34:56\r\n"
         "    State                  : " +
         state + "\r\n" + more;
}

// These opening lines come before the first block. One case leaves them out, to show that the
// parse does not depend on them.
const std::string kHeader = "\r\nThere is 1 interface on the system: \r\n\r\n";

// One row per listing: the text given to parseNetsh, then the report fields expected after
// gradeLink has run on it.
struct netshCase {
  const char* name;
  std::string text;
  bool connected;
  std::string ssid, band, adapter;
  double rx, tx;
  std::string verdict;
  // The rows expect this to be the receive rate over ten, lowered to a tenth of the transmit rate
  // when that is nonzero and smaller. So 866.7 and 650 give 65, and 300 and 0 give 30. A receive
  // rate of 0 gives 0 whatever the transmit rate is.
  double maxMBs;
};


std::vector<netshCase> cases() {
  // A connected block with the SSID fixed, so each row states only the band, channel and rate
  // lines it tests. Several rows use a short "Band :" key to show that padding before the colon
  // does not matter.
  auto conn = [](const std::string& more) {
    return kHeader + block("connected", "    SSID                   : Pixel\r\n" + more);
  };
  // Band comes from the Band line, or else from the channel: 6 gives 2.4 GHz, 36 gives 5 GHz, and
  // 0 or a word gives none. "866 Mbps" reads as 866, and "fast" reads as 0. A connected link with
  // no known rate still grades good, 300 grades ok, and 2.4 GHz grades slow even at 866. A
  // capitalised state value still counts, but capitalised key names are not read.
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

// Each row is parsed and graded on its own. SCOPED_TRACE adds the row's name to any failure, so
// the loop shows which listing broke.
TEST(netsh, parsesAndGradesTheListing) {
  for (auto const& c : cases()) {
    SCOPED_TRACE(c.name);
    linkInfo r = parseNetsh(c.text);
    // gradeLink fills Verdict and MaxMBs in place on the parsed report. Without it both stay
    // empty, as the next test's JSON shows.
    gradeLink(r);
    EXPECT_EQ(r.Connected, c.connected);
    EXPECT_EQ(r.SSID, c.ssid);
    EXPECT_EQ(r.Band, c.band);
    EXPECT_EQ(r.Adapter, c.adapter);
    // Rates are parsed from decimal text such as 866.7, so they are compared as doubles and not as
    // exact text.
    EXPECT_DOUBLE_EQ(r.RxMbps, c.rx);
    EXPECT_DOUBLE_EQ(r.TxMbps, c.tx);
    EXPECT_EQ(r.Verdict, c.verdict);
    // MaxMBs is computed, for example 866.7 / 10, so it may not land exactly on the literal; a
    // tight tolerance allows for that.
    EXPECT_NEAR(r.MaxMBs, c.maxMBs, 1e-9);
  }
}

// Parses without grading, to check every raw field the report keeps and the key order and spelling
// of linkJSON's output.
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
  // The trailing space after the signal value is dropped.
  EXPECT_EQ(r.Signal, "93%");
  // Without gradeLink, verdict and tip are empty and maxMBs is 0. Whole rates such as 1201 print
  // without a decimal part.
  EXPECT_EQ(jsonText(linkJSON(r)),
            R"({"connected":true,"ssid":"Cafe: later","radio":"802.11ax","band":"5 GHz","channel":"149",)"
            R"("rx":1201,"tx":1201,"signal":"93%","adapter":"Intel(R) Wireless-AC 9560 160MHz","verdict":"",)"
            R"("tip":"","maxMBs":0})");
}

// Windows in another language translates the key names: the report comes from the values' shapes
// and their order, which stay the same.
TEST(netsh, translatedListingsAreReadByShape) {
  // Every key here is in another language, so the expected JSON rests only on the shapes of the
  // values and the order of the lines.
  const std::string german11 =  // Windows 11 order: band and channel before the radio type
      "\r\nEs ist 1 Schnittstelle auf dem System vorhanden:\r\n\r\n"
      "    Name                   : WLAN\r\n"
      "    Beschreibung           : Intel(R) Wi-Fi 6E AX211 160MHz\r\n"
      "    GUID                   : 7c1a2b3c-0000-4000-8000-000000000001\r\n"
      "    Physische Adresse      : 3c:a9:f4:12:34:56\r\n"
      "    Schnittstellentyp      : Prim\xc3\xa4r\r\n"
      "    Status                 : Verbunden\r\n"
      "    SSID                   : FRITZ!Box 7590\r\n"
      "    AP BSSID               : 11:22:33:44:55:66\r\n"
      "    Band                   : 5 GHz\r\n"
      "    Kanal                  : 36\r\n"
      "    Netzwerktyp            : Infrastruktur\r\n"
      "    Funktyp                : 802.11ax\r\n"
      "    Authentifizierung      : WPA2-Personal\r\n"
      "    Verbindungsmodus       : Automatische Verbindung\r\n"
      "    Empfangsrate (MBit/s)  : 1201\r\n"
      "    \xc3\x9c""bertragungsrate (MBit/s) : 960\r\n"
      "    Signal                 : 92 %\r\n"
      "    Profil                 : FRITZ!Box 7590\r\n"
      "    QoS MSCS konfiguriert  : 0\r\n";
  const std::string french10 =  // Windows 10 order, a decimal comma and a narrow no-break space
      "    Nom                    : Wi-Fi\r\n"
      "    Description            : Realtek RTL8822CE 802.11ac PCIe Adapter\r\n"
      "    GUID                   : {7C1A2B3C-0000-4000-8000-000000000002}\r\n"
      "    Adresse physique       : 3c-a9-f4-12-34-57\r\n"
      "    \xc3\x89tat                   : connect\xc3\xa9\r\n"
      "    SSID                   : Box: salon\r\n"
      "    BSSID                  : aa:bb:cc:dd:ee:ff\r\n"
      "    Type de r\xc3\xa9seau        : Infrastructure\r\n"
      "    Type de radio          : 802.11n\r\n"
      "    Canal                  : 6\r\n"
      "    R\xc3\xa9""ception (Mbits/s)   : 144,4\r\n"
      "    Transmission (Mbits/s) : 130\r\n"
      "    Signal                 : 80\xe2\x80\xaf%\r\n";
  // A third language with no connected block. The report is not connected but still takes its
  // adapter from the description.
  const std::string disconnected =
      "    Nombre                 : Wi-Fi\r\n"
      "    Descripci\xc3\xb3n            : Qualcomm QCA61x4A\r\n"
      "    GUID                   : 7c1a2b3c-0000-4000-8000-000000000003\r\n"
      "    Direcci\xc3\xb3n f\xc3\xadsica       : 3c:a9:f4:12:34:58\r\n"
      "    Estado                 : desconectado\r\n"
      "    Estado de radio        : Hardware Activado\r\n";
  // Each row gives the full JSON expected after grading. An empty json means the row is checked
  // field by field instead.
  struct {
    const char* name;
    std::string text;
    std::string json;
  } rows[] = {
      {"German, Windows 11", german11,
       R"({"connected":true,"ssid":"FRITZ!Box 7590","radio":"802.11ax","band":"5 GHz","channel":"36","rx":1201,)"
       R"("tx":960,"signal":"92%","adapter":"Intel(R) Wi-Fi 6E AX211 160MHz","verdict":"good",)"
       R"("tip":"Direct, fast link. This is as fast as this laptop's Wi-Fi goes.","maxMBs":96})"},
      {"French, Windows 10", french10,
       R"({"connected":true,"ssid":"Box: salon","radio":"802.11n","band":"2.4 GHz","channel":"6","rx":144.4,)"
       R"("tx":130,"signal":"80%","adapter":"Realtek RTL8822CE 802.11ac PCIe Adapter","verdict":"slow",)"
       R"("tip":"You're on 2.4 GHz, the slow band. Switch to 5 GHz: turn on your phone's hotspot set to 5 GHz )"
       "(Mobile Hotspot \xE2\x86\x92 Configure \xE2\x86\x92 Band) and connect the laptop to it, or use your router's 5 GHz "
       R"(Wi-Fi. Expect several times faster.","maxMBs":13})"},
      {"Spanish, disconnected, then the French one connected", disconnected + "\r\n" + french10, ""},
      {"Spanish, disconnected", disconnected,
       R"({"connected":false,"ssid":"","radio":"","band":"","channel":"","rx":0,"tx":0,"signal":"",)"
       R"("adapter":"Qualcomm QCA61x4A","verdict":"none","tip":"Laptop isn't on Wi-Fi. Turn on your phone's )"
       R"(Mobile Hotspot (5 GHz) and connect the laptop to it.","maxMBs":0})"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    linkInfo got = parseNetsh(r.text);
    gradeLink(got);
    // The mixed listing is checked by fields: the later, connected block is the one reported, even
    // though a disconnected block comes first.
    if (r.json.empty()) {
      EXPECT_TRUE(got.Connected);
      EXPECT_EQ(got.SSID, "Box: salon");
      EXPECT_EQ(got.Adapter, "Realtek RTL8822CE 802.11ac PCIe Adapter");
    } else {
      EXPECT_EQ(jsonText(linkJSON(got)), r.json);
    }
  }
  // a decimal comma in the band, as German writes it
  std::string slow = german11;
  // Swaps the 7-character ": 5 GHz" for a band written with a decimal comma, leaving the rest of
  // the listing unchanged.
  slow.replace(slow.find(": 5 GHz"), 7, ": 2,4 GHz");
  linkInfo got = parseNetsh(slow);
  gradeLink(got);
  // The comma is read as a decimal point and the band comes out as "2.4 GHz". That alone drops the
  // verdict to slow, despite a receive rate of 1201.
  EXPECT_EQ(got.Band, "2.4 GHz");
  EXPECT_EQ(got.Verdict, "slow");
}

}  // namespace
