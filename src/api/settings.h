// "/api/settings" and "/api/stats": the settings record, which only the laptop changes, and the
// transfer totals.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleSettings(request& r, response& w);
void handleStats(request& r, response& w);

}  // namespace kivo
