// The answers of the route table's guards: a path nobody serves, a laptop-only route asked by
// anyone else, and a request without the access key.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleNotFound(request& r, response& w);
void handleForbidden(request& r, response& w);
// A page rather than a plain error: whoever opened a link without its key reads what to do.
void handleKeyMissing(request& r, response& w);

}  // namespace kivo
