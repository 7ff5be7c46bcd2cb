// "/api/show": brings the laptop's window to the front, as a second start of the program asks the
// running one to.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleShow(request& r, response& w);

}  // namespace kivo
