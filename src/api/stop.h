// "/api/stop": the laptop stops offering an item: downloads of it are refused for a while, it is no
// longer shared, and its row forgets its send state.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleStop(request& r, response& w);

}  // namespace kivo
