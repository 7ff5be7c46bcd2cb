// "/api/status": whether this laptop was ever paired, and which phone is present now.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleStatus(request& r, response& w);

}  // namespace kivo
