// Grading the Wi-Fi link and "/api/link".
#pragma once

#include "http.h"
#include "linkinfo.h"

#include <string_view>

// Whether an adapter's product name tells of a Wi-Fi 6 (or later) card.
bool cardDoesWifi6(std::string_view description);
// Fills Verdict, Tip and MaxMBs of a report.
void advise(linkInfo& r);

void handleLink(request& r, response& w);
