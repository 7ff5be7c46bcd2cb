// "/api/status": whether this laptop was ever paired, and which phone is present now; the phones
// seen lately; and a phone's own name.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleStatus(request& r, response& w);
// "/api/phones": every phone seen lately, by name, with its last activity (for the laptop's view).
void handlePhones(request& r, response& w);
// "/api/me": the name the laptop knows the asking phone by, and whether its user chose it.
void handleMe(request& r, response& w);

}  // namespace kivo
