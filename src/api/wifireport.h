// The Wi-Fi link report that every platform's reader fills, and the helpers its parsers share.
#pragma once

#include "base/jsonfile.h"

#include <string>
#include <string_view>

namespace kivo {

struct linkInfo {
  bool Connected = false;
  std::string SSID;
  std::string Radio;    // "802.11ax" and the like
  std::string Band;     // "2.4 GHz", "5 GHz", ...
  std::string Channel;
  double RxMbps = 0;
  double TxMbps = 0;
  std::string Signal;   // a quality such as "85%"
  std::string Adapter;  // the card's product name
  std::string Verdict;  // "good", "ok", "slow", "none" or "unknown"
  std::string Tip;
  double MaxMBs = 0;
};

ojson linkJSON(const linkInfo& r);

// "2.4 GHz" for channels 1 to 14, "5 GHz" above; "" for anything that is not a positive number.
std::string bandOfChannel(std::string_view channel);
// The first word of a rate text as a number; 0 when empty or not a number.
double rateOf(std::string_view text);

}  // namespace kivo
