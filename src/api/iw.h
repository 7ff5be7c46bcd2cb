// Reading the output of the Linux wireless tool `iw` into the link report.
#pragma once

#include "api/wifireport.h"

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The interface names listed by `iw dev`, in its order.
std::vector<std::string> iwInterfaces(std::string_view iwDev);
// The report from `iw dev IF link` and `iw dev IF info`; Adapter is left to the caller.
linkInfo parseIw(std::string_view link, std::string_view info);
// The card's product name from `udevadm info --query=property` of the interface; "" when unnamed.
std::string adapterFromUdev(std::string_view properties);
// "2.4 GHz", "5 GHz" or "6 GHz" and the channel for a frequency in MHz; "" when outside the bands.
std::string bandOfFreq(int mhz);
int channelOfFreq(int mhz);

}  // namespace kivo
