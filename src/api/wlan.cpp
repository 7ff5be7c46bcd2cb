/*
 * Turns the Windows WLAN service's numbers into a link report. radioOfPhy names the PHY type, and
 * channelOfFrequency derives the channel and band from the centre frequency. linkFromWlan combines
 * these with the rates in Mbps and a signal percentage.
 */
#include "api/wlan.h"

namespace kivo {

std::string radioOfPhy(int phyType) {
  switch (phyType) {
    case 4: return "802.11a";   // OFDM
    case 5: return "802.11b";   // HR/DSSS
    case 6: return "802.11g";   // ERP
    case 7: return "802.11n";   // HT
    case 8: return "802.11ac";  // VHT
    case 9: return "802.11ad";  // DMG
    case 10: return "802.11ax"; // HE
    case 11: return "802.11be"; // EHT
    default: return "";
  }
}

void channelOfFrequency(uint32_t kHz, std::string* channel, std::string* band) {
  channel->clear();
  band->clear();
  // Truncated to whole MHz. 5180000 kHz gives 5180, so channel (5180 − 5000) / 5 = 36. 2437 MHz
  // gives (2437 − 2407) / 5 = 6.
  uint32_t mhz = kHz / 1000;
  int ch = 0;
  if (mhz == 2484) {
    ch = 14;
    *band = "2.4 GHz";
  } else if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) {
    ch = static_cast<int>((mhz - 2407) / 5);
    *band = "2.4 GHz";
  } else if (mhz >= 5160 && mhz <= 5885 && mhz % 5 == 0) {
    ch = static_cast<int>((mhz - 5000) / 5);
    *band = "5 GHz";
  } else if (mhz >= 5955 && mhz <= 7115 && (mhz - 5950) % 5 == 0) {
    // 6 GHz channels count from 5950 MHz and reuse the 5 GHz numbers: the band tells them apart
    ch = static_cast<int>((mhz - 5950) / 5);
    *band = "6 GHz";
  }
  // A frequency outside every range, including a centre of 0, leaves both strings empty, so
  // gradeLink's 2.4 GHz check cannot fire.
  if (ch > 0) *channel = std::to_string(ch);
}

linkInfo linkFromWlan(const wlanFacts& f) {
  linkInfo r;
  r.Adapter = f.description;
  // The adapter name is filled even when disconnected; every other field keeps its default.
  if (!f.connected) return r;
  r.Connected = true;
  r.SSID = f.ssid;
  r.Radio = radioOfPhy(f.phyType);
  channelOfFrequency(f.centerKHz, &r.Channel, &r.Band);
  r.RxMbps = f.rxKbps / 1000.0;
  r.TxMbps = f.txKbps / 1000.0;
  // A quality above 100 is held to 100, and 85 gives "85%".
  r.Signal = std::to_string(f.signalQuality > 100 ? 100 : f.signalQuality) + "%";
  return r;
}

}  // namespace kivo
