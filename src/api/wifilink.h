// Grading the Wi-Fi link and "/api/link".
#pragma once

#include "http/exchange.h"
#include "api/wifireport.h"

#include <string_view>

namespace kivo {

// Whether an adapter's product name tells of a Wi-Fi 6 (or later) card.
bool cardDoesWifi6(std::string_view description);
// Fills Verdict, Tip and MaxMBs of a report.
void gradeLink(linkInfo& r);

void handleLink(request& r, response& w);

}  // namespace kivo
