// The link as the WLAN service reports it: numbers and names turned into the report and graded.
#include "api/wifilink.h"
#include "api/wlan.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(wlan, channelsOfEveryBand) {
  struct {
    uint32_t kHz;
    const char* channel;
    const char* band;
  } rows[] = {
      {2412000, "1", "2.4 GHz"}, {2437000, "6", "2.4 GHz"}, {2472000, "13", "2.4 GHz"}, {2484000, "14", "2.4 GHz"},
      {5180000, "36", "5 GHz"},  {5745000, "149", "5 GHz"}, {5885000, "177", "5 GHz"},
      // 6 GHz numbers overlap the 5 GHz ones: the band tells them apart
      {5955000, "1", "6 GHz"},   {6115000, "33", "6 GHz"},  {7115000, "233", "6 GHz"},
      {0, "", ""},               {2400000, "", ""},         {60480000, "", ""},
  };
  for (auto const& r : rows) {
    std::string ch, band;
    channelOfFrequency(r.kHz, &ch, &band);
    EXPECT_EQ(ch, r.channel) << r.kHz;
    EXPECT_EQ(band, r.band) << r.kHz;
  }
}

TEST(wlan, reportFromTheService) {
  wlanFacts f;
  f.connected = true;
  f.description = "Intel(R) Wi-Fi 6 AX201 160MHz";
  f.ssid = "Caf\xc3\xa9";
  f.phyType = 8;  // VHT
  f.signalQuality = 92;
  f.rxKbps = 866700;
  f.txKbps = 650000;
  f.centerKHz = 5180000;
  linkInfo r = linkFromWlan(f);
  gradeLink(r);
  EXPECT_EQ(jsonText(linkJSON(r)),
            R"({"connected":true,"ssid":"Café","radio":"802.11ac","band":"5 GHz","channel":"36","rx":866.7,"tx":650,)"
            R"("signal":"92%","adapter":"Intel(R) Wi-Fi 6 AX201 160MHz","verdict":"ok",)"
            R"("tip":"Not using Wi-Fi 6. If your phone's hotspot settings have a Wi-Fi 6 option, turn it on.","maxMBs":65})");

  // no access point found in the list: band and channel unknown, the rest still graded
  f.centerKHz = 0;
  f.phyType = 10;
  f.ssid = "";  // Windows 11 hides it without the location permission: still connected
  r = linkFromWlan(f);
  gradeLink(r);
  EXPECT_TRUE(r.Connected);
  EXPECT_EQ(r.Band, "");
  EXPECT_EQ(r.Radio, "802.11ax");
  EXPECT_EQ(r.Verdict, "good");

  f.connected = false;
  r = linkFromWlan(f);
  gradeLink(r);
  EXPECT_EQ(r.Adapter, "Intel(R) Wi-Fi 6 AX201 160MHz");
  EXPECT_EQ(r.Verdict, "none");
  EXPECT_EQ(r.RxMbps, 0);

  EXPECT_EQ(radioOfPhy(7), "802.11n");
  EXPECT_EQ(radioOfPhy(11), "802.11be");
  EXPECT_EQ(radioOfPhy(0), "");
  EXPECT_EQ(radioOfPhy(99), "");
}
