// "/api/folder": the manifest of a folder offered as a whole. Its walk is kept in
// stores/folder_summaries.
#pragma once

#include "http/exchange.h"

namespace kivo {

void handleFolder(request& r, response& w);

}  // namespace kivo
