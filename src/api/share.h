// "/api/share" and "/api/unshare": the laptop adds files and folders to the shared-items table, or
// takes one off it.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleShare(request& r, response& w);
void handleUnshare(request& r, response& w);

}  // namespace kivo
