// The merged file list, clearing entries off it, and opening them on the laptop.
#pragma once

#include "http/exchange.h"

#include <string>

namespace kivo {

void handleList(request& r, response& w);
void handleClear(request& r, response& w);
void handleOpenFile(request& r, response& w);

// The path on the laptop an entry's name stands for; false when there is none.
bool localPath(const std::string& name, std::string* path);

}  // namespace kivo
