// The Wi-Fi link as the Windows WLAN service reports it (numbers and names, no translated text),
// turned into the link report. Pure, so every system tests it; the Windows reader fills it.
#pragma once

#include "api/wifireport.h"

#include <cstdint>
#include <string>

namespace kivo {

struct wlanFacts {
  bool connected = false;     // the interface's state is "connected"
  std::string description;    // the adapter's product name
  std::string ssid;           // may be empty where reading it needs a permission (Windows 11 24H2)
  int phyType = 0;            // DOT11_PHY_TYPE of the connection
  unsigned signalQuality = 0; // 0-100
  uint32_t rxKbps = 0, txKbps = 0;
  uint32_t centerKHz = 0;     // the connected access point's channel centre; 0 when not found
};

// "802.11ax" and the like for a PHY type; "" for the ones with no such name.
std::string radioOfPhy(int phyType);
// The channel and band of a centre frequency ("" each when it fits no Wi-Fi band).
void channelOfFrequency(uint32_t kHz, std::string* channel, std::string* band);
linkInfo linkFromWlan(const wlanFacts& f);

}  // namespace kivo
